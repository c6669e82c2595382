// The .NET steps of an install bound to the running system: netfx::Ensure with the
// default options (present, or the pinned redistributable downloaded and run), and the
// installed release.
#pragma once

#include <memory>

#include "base/clock.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
std::unique_ptr<setup::NetFxSteps> SystemNetFxSteps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock);
#endif

}  // namespace setup
