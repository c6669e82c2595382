// The shared logs folder and its parent, each with its own descriptor.
#include "securefolders/shareddirs.h"

#include "base/fmt.h"
#include "base/winpath.h"
#include "securefolders/securedir.h"

namespace securefolders {

// Both shared folders are secured in the same way, the parent first and then the folder itself,
// through a creator the caller may replace. The order matters because ensureDirSDDL creates only
// the last component of a path. A failure on the parent returns before the inner folder is
// touched.
base::Error EnsureSharedLogsDir(const std::string& path, const EnsureDirFunc& ensure) {
  const std::string parent = base::winpath::Dir(path);
  if (auto err = ensure(parent, kUsersReadDirSDDL))
    return base::Errorf("Kestrova folder %q: %w", parent, err);
  return ensure(path, kUsersModifyDirSDDL);
}

base::Error EnsureSharedLogsDir(const std::string& path) { return EnsureSharedLogsDir(path, ensureDirSDDL); }

base::Error EnsureSharedStateDir(const std::string& path, const EnsureDirFunc& ensure) {
  const std::string parent = base::winpath::Dir(path);
  if (auto err = ensure(parent, kUsersReadDirSDDL))
    return base::Errorf("Kestrova folder %q: %w", parent, err);
  // Unlike the logs folder, this one gets the parent's descriptor.
  return ensure(path, kUsersReadDirSDDL);
}

base::Error EnsureSharedStateDir(const std::string& path) {
  return EnsureSharedStateDir(path, ensureDirSDDL);
}

}  // namespace securefolders
