// Who may own what Setup trusts in a protected folder: LocalSystem and the
// Administrators group, the two accounts a standard user cannot act as.
#pragma once

#include <string_view>

namespace securefolders {

inline constexpr const char* kSidLocalSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";

// True when sid, a SID string as Windows writes it, is LocalSystem or Administrators.
// The comparison is exact: the system never writes another spelling.
//
//   if (!securefolders::AdminOwner(obs.Owner)) return refuse(obs.Owner);
bool AdminOwner(std::string_view sid);

}  // namespace securefolders
