// The shell-entry steps of an install bound to the running system: the uninstall entry,
// the start-menu and desktop shortcuts, and the shared logs folder under ProgramData.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
std::unique_ptr<setup::ShellEntrySteps> SystemShellEntrySteps(std::shared_ptr<host::FileSystem> fs,
                                                              base::LogFunc log);
#endif

}  // namespace setup
