// The test that an access list in SDDL form grants access to SYSTEM and
// Administrators only, so an admin-only DACL already in place is left alone.
#pragma once

#include <string_view>

namespace securefolders {

// True exactly when the trimmed text is at most 1024 bytes, has a DACL ("D:", up to
// an "S:" after it) whose flags include P and are only P, A, I and R, and whose ACEs
// (one or more, nothing between or after them) are each a six-field allow ACE ("A"),
// not inherited (no "ID" in its flags), for SY, BA, S-1-5-18 or S-1-5-32-544 (any
// case). The access mask is not examined.
//
//   AdminOnlySDDL("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")  // true
//   AdminOnlySDDL("D:P(A;;FA;;;SY)(A;;FA;;;BU)")             // false: Users
bool AdminOnlySDDL(std::string_view sddl);

}  // namespace securefolders
