// The pre-flight steps of an install bound to the running system: the floor gate, the
// install directory under Program Files, the apply lock through the lock-file
// primitive, and the installed-version probes.
#pragma once

#include <memory>

#include "base/clock.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
// fs is where the version probe looks for the service binary; clock times the apply
// lock's wait and the probe.
std::unique_ptr<setup::PreflightSteps> SystemPreflightSteps(std::shared_ptr<host::FileSystem> fs,
                                                            base::Clock& clock);
#endif

}  // namespace setup
