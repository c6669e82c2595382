// The launch steps of an install bound to the running system: the app's native images,
// and the app started as the signed-in user (through the shell where that is
// preferred, else with the user's own token).
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
std::unique_ptr<setup::LaunchSteps> SystemLaunchSteps(host::FileSystem& fs, base::Clock& clock,
                                                      base::LogFunc log);
#endif

}  // namespace setup
