// The trusted owners.
#include "securefolders/owners.h"

namespace securefolders {

bool AdminOwner(std::string_view sid) { return sid == kSidLocalSystem || sid == kSidAdministrators; }

}  // namespace securefolders
