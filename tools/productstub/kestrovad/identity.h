// Who this service program is: its version, its service name and where it lives.
#pragma once

#include <string>

namespace productstub {

// The name the service is registered under unless KESTROVA_SERVICE_NAME says otherwise.
inline constexpr const char* kDefaultServiceName = "Kestrova Service";

// The version compiled into this build (KV_PRODUCT_VERSION), before any test override.
std::string BuiltVersion();

// The service name the verbs work on: KESTROVA_SERVICE_NAME when it is set and not
// empty, the default name otherwise.
std::string ServiceNameFromEnv();

// The absolute path of this executable, and the folder that holds it.
std::string SelfPath();
std::string SelfDir();

}  // namespace productstub
