// The setup log opener over the file-system seam.
#include "securefolders/adminlog.h"

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "securefolders/securedir.h"

namespace securefolders {

// Opening a log goes in a fixed order: the name is checked, the folder is made or re-secured, its
// own entry is examined, an old log is moved aside, and only then is the new file created. The
// first error ends the call, so each step can rely on those before it.
base::Error plainDir(host::FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) return info.error();
  if (info->IsReparse() || !info->IsDir()) return base::Errorf("%q is not a plain directory", path);
  return base::Error::success();
}

base::Result<std::unique_ptr<host::File>> OpenAdminLog(host::FileSystem& fs, const MkdirAdminFunc& mkdirAdmin,
                                                       const std::string& dir, const std::string& name) {
  // A colon is refused along with the separators, since on Windows it can introduce a drive or an
  // alternate stream.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
    return base::Errorf("invalid log name %q", name);
  }
  if (auto err = mkdirAdmin(dir, true)) return err;
  if (auto err = plainDir(fs, dir)) return err;

  const std::string path = base::winpath::Join(dir, name);
  if (auto err = rotateLog(fs, path, path + ".1")) return err;
  return fs.Create(path, host::CreateMode::Exclusive);
}

base::Error notRegularFile(const std::string& path) {
  return base::Errorf("%q exists and is not a regular file; refusing to open through it", path);
}

}  // namespace securefolders
