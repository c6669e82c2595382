// The repair steps of an install bound to the running system: the purge of reboot-time
// deletes queued against the install tree, the repair of a swap an earlier run left
// half-done, the removal (or rotation and queueing) of stale staging and parking
// directories, and the removal of the older product generations.
#pragma once

#include <memory>

#include "base/clock.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
std::unique_ptr<setup::RepairSteps> SystemRepairSteps(std::shared_ptr<host::FileSystem> fs,
                                                      base::Clock& clock, base::LogFunc log);
#endif

}  // namespace setup
