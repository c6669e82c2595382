// The .NET steps of an install bound to the running system. Until the download and
// install of the redistributable are built, a machine that already has .NET Framework
// 4.8 passes and any other stops the install (setup::NotInThisBuild) before anything
// on it has changed.
#pragma once

#include <memory>

#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
std::unique_ptr<setup::NetFxSteps> SystemNetFxSteps();
#endif

}  // namespace setup
