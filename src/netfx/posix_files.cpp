// The Linux stand-in of the free-space probe (the Linux build exists for the tests).
#include <sys/statvfs.h>

#include <cerrno>

#include "base/syserr.h"
#include "netfx/ensure.h"

namespace netfx {

base::Result<uint64_t> freeSpaceOS(const std::string& folder) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0) {
    return base::MakePathError("free space", folder, base::FromSysCode(static_cast<uint32_t>(errno)));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace netfx
