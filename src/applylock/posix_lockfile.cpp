// Linux has no apply lock file: the product ships for Windows only, and the logic
// above the primitive is tested with fakes.
#include "applylock/lockfile.h"

namespace applylock {

base::Result<applylock::ApplyLock> TryLockFile(const std::string& lockPath) {
  return base::New("the apply lock file is not available on this platform");
}

}  // namespace applylock
