// Linux has no apply lock file: the product ships for Windows only, and the logic
// above the primitive is tested with fakes.
#include "uninstallcore/lockfile.h"

namespace uninstallcore {

base::Result<updatesig::ApplyLock> TryLockFile(const std::string& lockPath) {
  return base::New("the apply lock file is not available on this platform");
}

}  // namespace uninstallcore
