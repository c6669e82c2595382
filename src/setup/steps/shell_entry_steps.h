// The shell-entry steps of an install bound to the running system: the shared logs
// folder under ProgramData. The uninstall entry and the two shortcuts are not in this
// build yet and fail with setup::NotInThisBuild (the pipeline only logs them).
#pragma once

#include <memory>

#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
std::unique_ptr<setup::ShellEntrySteps> SystemShellEntrySteps();
#endif

}  // namespace setup
