// The system's attribute reader on Linux: the attributes the mapped file system
// synthesises for the entry itself (a symbolic link reads as a reparse point).
#include "base/syserr.h"
#include "host/fs.h"
#include "syspaths/trusted.h"

namespace syspaths {

base::Result<uint32_t> fileAttributes(const std::string& path) {
  auto info = host::NativeFileSystem()->Lstat(path);
  if (!info) {
    // The caller names the path itself; keep only the system's reason.
    if (auto pe = base::As<base::PathError>(info.error())) return pe->Err;
    return info.error();
  }
  return info->attributes;
}

}  // namespace syspaths
