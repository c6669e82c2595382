// The service program's command-line verbs: register and start the service, stop
// and remove it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace productstub {

// Registers serviceName as an own-process, automatically started service whose
// binary is exePath (quoted), and starts it. An existing registration is updated to
// this binary and started; a service that already runs counts as started.
base::Error InstallService(const std::string& serviceName, const std::string& exePath);

// Stops serviceName (waiting at most stopWait for STOPPED) and deletes it. A service
// that does not exist is a success. A service that will not stop is still marked for
// deletion, and the result is an error.
base::Error UninstallService(const std::string& serviceName, std::chrono::milliseconds stopWait);

}  // namespace productstub
