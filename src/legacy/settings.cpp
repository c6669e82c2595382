// The configured codes of the older generations (build settings).
#include "legacy/legacy.h"

namespace legacy {

std::string LegacyMSIProductCode() { return KV_LEGACY_MSI_PRODUCT_CODE; }
std::string LegacyCLIAppID() { return KV_LEGACY_CLI_APP_ID; }

}  // namespace legacy
