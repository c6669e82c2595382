// The apply lock's two outcomes that callers test for by identity.
#pragma once

#include "base/error.h"

namespace applylock {

// One attempt found the lock file open elsewhere:
// "updatesig: the lock file is held by another handle".
extern const base::Error ErrLockHeld;
// The wait for the lock ran out:
// "updatesig: another install or update is already in progress".
extern const base::Error ErrApplyInProgress;

}  // namespace applylock
