// Protected folders: create-or-repair a directory with Administrators as owner and a
// fixed protected DACL, refusing reparse points; the folder-creator seam its callers take.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "host/fs.h"

namespace securefolders {

// SYSTEM and Administrators full control, inherited; nobody else.
inline constexpr const char* kAdminOnlyDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// As above plus read and execute for Users.
inline constexpr const char* kUsersReadDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// As above plus modify without delete-child for Users.
inline constexpr const char* kUsersModifyDirSDDL =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";
// The apply lock file: protected, non-inheriting, SYSTEM and Administrators only.
inline constexpr const char* kLockFileSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Makes path an existing plain directory owned by Administrators whose DACL is
// exactly the protected DACL of sddl. Only the last component is created; an
// existing folder is re-secured, so the call both creates and repairs. A link, a
// junction or a file at the path is refused with "%q is not a plain directory
// (reparse point?)"; an entry swapped for one between that test and the opening of
// the folder is refused with "%q is a reparse point or not a directory; refusing to
// set security on it". System failures are returned as they are.
//
// The Linux build has no access lists: there it is MkdirPlain on the native file
// system (the sddl is not applied). The product ships for Windows only.
//
//   if (auto err = securefolders::ensureDirSDDL(dir, securefolders::kUsersReadDirSDDL)) return err;
base::Error ensureDirSDDL(const std::string& path, const std::string& sddl);

// ensureDirSDDL with kUsersReadDirSDDL (usersRead) or kAdminOnlyDirSDDL.
base::Error MkdirAdminWindows(const std::string& path, bool usersRead);

// Creates one directory through fs (an existing one is fine) and then refuses the
// entry unless it is a plain directory: "%q is not a plain directory (reparse
// point?)". The reparse-safe folder creator of platforms without access lists.
base::Error MkdirPlain(host::FileSystem& fs, const std::string& path);

// The folder creator the callers of protected folders take as an argument:
// MkdirAdminWindows in production (on Linux, MkdirPlain over the native file system),
// a test's own elsewhere.
using MkdirAdminFunc = std::function<base::Error(const std::string& path, bool usersRead)>;

}  // namespace securefolders
