// The pre-flight steps on Windows.
#include <utility>

#include "applylock/applylock.h"
#include "applylock/lockfile.h"
#include "base/clock.h"
#include "base/process.h"
#include "floorgate/floorgate.h"
#include "setup/steps/preflight_steps.h"
#include "syspaths/knownfolders.h"
#include "versions/version.h"

namespace setup {

namespace {

// Answers the questions an install asks before it changes anything: whether the system passes the
// floor check, where the install directory is, and which version is installed, by the binary or by
// the ARP entry. It also takes the apply lock, which is handed to the caller and not kept here.
// The object itself holds only the clock and the binary probe.
class systemPreflight final : public setup::PreflightSteps {
 public:
  // The probe gets the directory lookup as a function, so the path is resolved when the probe asks
  // for it, not at construction. It also keeps the clock's address, so the clock must outlive this
  // object.
  systemPreflight(std::shared_ptr<host::FileSystem> fs, base::Clock& clock)
      : clock_(clock),
        probe_{[] { return syspaths::InstallDir(syspaths::KnownProgramFiles); }, std::move(fs),
               base::SystemRunner(), &clock} {}

  floorgate::Result FloorVerdict() override { return floorgate::Detect(); }
  base::Result<std::string> InstallDir() override {
    return syspaths::InstallDir(syspaths::KnownProgramFiles);
  }
  base::Result<applylock::ApplyLock> AcquireApplyLock(const std::string& installDir,
                                                      base::Duration wait) override {
    return applylock::AcquireApplyLock(installDir, applylock::TryLockFile, clock_, wait);
  }
  base::Result<std::string> VersionFromBinary() override {
    return versions::InstalledVersionFromBinary(probe_);
  }
  base::Result<std::string> VersionFromARP() override { return versions::InstalledVersionFromARP(); }

 private:
  base::Clock& clock_;
  versions::BinaryProbe probe_;
};

}  // namespace

std::unique_ptr<setup::PreflightSteps> SystemPreflightSteps(std::shared_ptr<host::FileSystem> fs,
                                                            base::Clock& clock) {
  return std::make_unique<systemPreflight>(std::move(fs), clock);
}

}  // namespace setup
