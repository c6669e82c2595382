// Absolute destination paths on Windows: the system's own resolution against the
// current directory and drive.
#include <windows.h>

#include "base/syserr.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "payload/internal.h"

namespace payload {

base::Result<std::string> AbsPath(const std::string& path) {
  if (base::winpath::IsAbs(path)) return base::winpath::Clean(path);
  std::wstring w = base::utf8::Widen(path);
  std::wstring out(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return base::MakePathError("GetFullPathName", path, base::LastSysError());
    if (n < out.size()) {
      out.resize(n);
      return base::winpath::Clean(base::utf8::Narrow(out));
    }
    out.resize(n);
  }
}

}  // namespace payload
