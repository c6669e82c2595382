// The pre-flight steps on Windows.
#include <utility>

#include "base/clock.h"
#include "base/process.h"
#include "floorgate/floorgate.h"
#include "uninstallcore/knownfolders.h"
#include "uninstallcore/lockfile.h"
#include "uninstallcore/preflight_steps.h"
#include "updatesig/applylock.h"
#include "updatesig/version.h"

namespace uninstallcore {

namespace {

class systemPreflight final : public setup::PreflightSteps {
 public:
  // InstallDir is qualified because inside the class the bare name would find the member function.
  // The probe shares the file system for the life of this object, and its first field is a
  // function, so the install folder is looked up when the probe asks, not at construction.
  explicit systemPreflight(std::shared_ptr<host::FileSystem> fs)
      : probe_{[] { return uninstallcore::InstallDir(KnownProgramFiles); }, std::move(fs),
               base::SystemRunner(), &base::SystemClock()} {}

  floorgate::Result FloorVerdict() override { return floorgate::Detect(); }
  base::Result<std::string> InstallDir() override { return uninstallcore::InstallDir(KnownProgramFiles); }
  base::Result<updatesig::ReleaseFunc> AcquireApplyLock(const std::string& installDir,
                                                        base::Duration wait) override {
    // TryLockFile is handed over as the way to take the lock and the wait limit passes through
    // unchanged; the ReleaseFunc in the result goes to the caller.
    return updatesig::AcquireApplyLock(installDir, TryLockFile, wait);
  }
  base::Result<std::string> VersionFromBinary() override {
    return updatesig::InstalledVersionFromBinary(probe_);
  }
  base::Result<std::string> VersionFromARP() override { return updatesig::InstalledVersionFromARP(); }

 private:
  updatesig::BinaryProbe probe_;
};

}  // namespace

std::unique_ptr<setup::PreflightSteps> SystemPreflightSteps(std::shared_ptr<host::FileSystem> fs) {
  return std::make_unique<systemPreflight>(std::move(fs));
}

}  // namespace uninstallcore
