// Absolute destination paths on the POSIX side, where drive paths are mapped and a
// rooted path without a drive is an ordinary POSIX path.
#include <unistd.h>

#include <climits>

#include "base/syserr.h"
#include "base/winpath.h"
#include "payload/internal.h"

namespace payload {

base::Result<std::string> AbsPath(const std::string& path) {
  if (base::winpath::IsAbs(path) || !base::winpath::VolumeName(path).empty() ||
      (!path.empty() && base::winpath::IsSeparator(path[0]))) {
    return base::winpath::Clean(path);
  }
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof(buf)) == nullptr) return base::MakePathError("getwd", path, base::LastSysError());
  return base::winpath::Join(buf, path);
}

}  // namespace payload
