// What the person at the machine sees of an install besides the window, bound to the
// running system: the message box, the process log and the system clock.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

#ifdef _WIN32
// log is the process log; the boxes log their own failures there too.
std::unique_ptr<setup::UserFacing> SystemUserFacing(base::Clock& clock, base::LogFunc log);
#endif

}  // namespace setup
