// Protected folders: create-or-repair a directory with Administrators as owner and a
// fixed protected DACL, refusing reparse points; the replaceable mkdirAdmin slot.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace updatesig {

// SYSTEM and Administrators full control, inherited; nobody else.
inline constexpr const char* adminOnlyDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// As above plus read and execute for Users.
inline constexpr const char* usersReadDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// As above plus modify without delete-child for Users.
inline constexpr const char* usersModifyDirSDDL =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";
// The apply lock file: protected, non-inheriting, SYSTEM and Administrators only.
inline constexpr const char* lockFileSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Makes path an existing plain directory owned by Administrators whose DACL is
// exactly the protected DACL of sddl. Only the last component is created.
base::Error ensureDirSDDL(const std::string& path, const std::string& sddl);

// ensureDirSDDL with usersReadDirSDDL (usersRead) or adminOnlyDirSDDL.
base::Error mkdirAdminWindows(const std::string& path, bool usersRead);

using MkdirAdminFunc = std::function<base::Error(const std::string& path, bool usersRead)>;
// The replaceable folder creator every caller goes through; mkdirAdminWindows on
// Windows. Tests (and the Linux build, which has no ACLs) set their own.
extern MkdirAdminFunc mkdirAdmin;

}  // namespace updatesig
