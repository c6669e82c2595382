// Protected folders on Linux: no access lists exist, so a folder is only made and
// checked to be a plain directory. Kept so the portable logic above it builds and
// runs in the Linux tests; the product ships for Windows only.
#include "base/fmt.h"
#include "securefolders/securedir.h"

namespace securefolders {

base::Error ensureDirSDDL(const std::string& path, const std::string& sddl) {
  return MkdirPlain(*host::NativeFileSystem(), path);
}

base::Error MkdirAdminWindows(const std::string& path, bool usersRead) {
  return ensureDirSDDL(path, usersRead ? kUsersReadDirSDDL : kAdminOnlyDirSDDL);
}

}  // namespace securefolders
