// The apply lock's sentinels.
#include "applylock/applylock_errors.h"

namespace applylock {

const base::Error ErrLockHeld = base::New("updatesig: the lock file is held by another handle");
const base::Error ErrApplyInProgress =
    base::New("updatesig: another install or update is already in progress");

}  // namespace applylock
