// The running program's own path on Windows, resolved through the opened file so
// that links on the way are followed to the real file.
#include <windows.h>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "syspaths/trusteddirs.h"

namespace syspaths {

namespace {

base::Result<std::wstring> moduleFileName() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 8; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::LastSysError();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
  return base::FromSysCode(ERROR_INSUFFICIENT_BUFFER);
}

// The final path of what p leads to, in its DOS form without the "\\?\" prefix.
base::Result<std::wstring> finalPath(const std::wstring& p) {
  base::win::UniqueFileHandle h(CreateFileW(p.c_str(), 0,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return base::LastSysError();
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  for (int i = 0; i < 4; ++i) {
    n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n < buf.size()) break;
    buf.resize(n);  // n is the size needed, terminator included
  }
  DWORD code = GetLastError();
  if (n == 0 || n >= buf.size()) return base::FromSysCode(n == 0 ? code : ERROR_INSUFFICIENT_BUFFER);
  buf.resize(n);
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + buf.substr(8);
  if (buf.rfind(L"\\\\?\\", 0) == 0) return buf.substr(4);
  return buf;
}

}  // namespace

ExecutablePath SelfExecutable() {
  auto self = moduleFileName();
  if (!self) return {"", base::Errorf("executable path: %w", self.error())};
  std::string unresolved = base::utf8::Narrow(*self);
  auto resolved = finalPath(*self);
  if (!resolved) return {unresolved, base::Errorf("resolve %s: %w", unresolved, resolved.error())};
  return {base::utf8::Narrow(*resolved), base::Error::success()};
}

}  // namespace syspaths
