// The system's attribute reader on Windows: GetFileAttributesW reports the entry
// itself, so a link or junction shows its reparse attribute, never its target's.
#include <windows.h>

#include "base/syserr.h"
#include "base/utf8.h"
#include "syspaths/trusted.h"

namespace syspaths {

base::Result<uint32_t> fileAttributes(const std::string& path) {
  DWORD a = GetFileAttributesW(base::utf8::Widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return base::LastSysError();
  return static_cast<uint32_t>(a);
}

}  // namespace syspaths
