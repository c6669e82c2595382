// The pre-flight steps on Windows.
#include <utility>

#include "base/clock.h"
#include "base/process.h"
#include "floorgate/floorgate.h"
#include "syspaths/knownfolders.h"
#include "applylock/lockfile.h"
#include "uninstallcore/preflight_steps.h"
#include "applylock/applylock.h"
#include "versions/version.h"

namespace setup {

namespace {

class systemPreflight final : public setup::PreflightSteps {
 public:
  explicit systemPreflight(std::shared_ptr<host::FileSystem> fs)
      : probe_{[] { return syspaths::InstallDir(KnownProgramFiles); }, std::move(fs),
               base::SystemRunner(), &base::SystemClock()} {}

  floorgate::Result FloorVerdict() override { return floorgate::Detect(); }
  base::Result<std::string> InstallDir() override { return syspaths::InstallDir(KnownProgramFiles); }
  base::Result<applylock::ReleaseFunc> AcquireApplyLock(const std::string& installDir,
                                                        base::Duration wait) override {
    return applylock::AcquireApplyLock(installDir, TryLockFile, wait);
  }
  base::Result<std::string> VersionFromBinary() override {
    return versions::InstalledVersionFromBinary(probe_);
  }
  base::Result<std::string> VersionFromARP() override { return versions::InstalledVersionFromARP(); }

 private:
  versions::BinaryProbe probe_;
};

}  // namespace

std::unique_ptr<setup::PreflightSteps> SystemPreflightSteps(std::shared_ptr<host::FileSystem> fs) {
  return std::make_unique<systemPreflight>(std::move(fs));
}

}  // namespace uninstallcore
