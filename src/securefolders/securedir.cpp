// The portable half of the protected folders: the plain-directory creator.
#include "securefolders/securedir.h"

#include "base/fmt.h"
#include "base/syserr.h"

namespace securefolders {

base::Error MkdirPlain(host::FileSystem& fs, const std::string& path) {
  if (auto err = fs.Mkdir(path); err && !base::Is(err, base::ErrExist)) return err;
  auto info = fs.Lstat(path);
  if (!info) return info.error();
  if (info->IsReparse() || !info->IsDir())
    return base::Errorf("%q is not a plain directory (reparse point?)", path);
  return base::Error::success();
}

}  // namespace securefolders
