// The service itself: what runs when the service control manager starts kestrovad.exe.
#pragma once

#include "base/error.h"

namespace productstub {

// Hands the process to the service control manager and returns, when the service
// has stopped, the exit code for the process. Fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) when the process was not started by
// the manager.
base::Result<int> RunAsService();

// Exit status of the service when its test hooks file cannot be read (reported
// to the manager as a service-specific code).
inline constexpr unsigned long kBadHooksExitCode = 3;

}  // namespace productstub
