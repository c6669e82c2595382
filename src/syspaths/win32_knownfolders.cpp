// Known folders, the Windows and system directories and the WOW64 query on Windows.
#include <windows.h>
// clang-format off
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "syspaths/knownfolders.h"

namespace syspaths {

namespace {

// Asks Windows for folder paths and the WOW64 state, and returns UTF-8 text or the system's error
// code. The known-folder functions differ only in the id they hand to one helper; the Windows and
// system directory queries share another, which enlarges its buffer and tries again when the path
// does not fit.
base::Result<std::string> known(REFKNOWNFOLDERID id) {
  base::win::UniqueCoTaskMem<wchar_t> p;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, p.put());
  if (FAILED(hr)) return base::FromSysCode(static_cast<uint32_t>(hr));
  return base::utf8::Narrow(p.get());
}

// GetWindowsDirectoryW and GetSystemDirectoryW share this calling pattern.
base::Result<std::string> sysDir(UINT(WINAPI* get)(LPWSTR, UINT)) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 4; ++i) {
    UINT n = get(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return base::LastSysError();
    // On success n leaves the terminator out, so it is below the buffer size. With 260 characters
    // of room a path of 259 fits; one of 260 reports 261 and goes round again.
    if (n < buf.size()) {
      buf.resize(n);
      return base::utf8::Narrow(buf);
    }
    buf.assign(n, L'\0');  // n is the size needed, terminator included
  }
  // Four tries bound the loop even if the reported size keeps growing.
  return base::FromSysCode(ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace

base::Result<std::string> KnownProgramFiles() { return known(FOLDERID_ProgramFiles); }
base::Result<std::string> KnownProgramFilesX86() { return known(FOLDERID_ProgramFilesX86); }
base::Result<std::string> KnownProgramData() { return known(FOLDERID_ProgramData); }
base::Result<std::string> KnownCommonPrograms() { return known(FOLDERID_CommonPrograms); }
base::Result<std::string> KnownPublicDesktop() { return known(FOLDERID_PublicDesktop); }

base::Result<std::string> WindowsDir() { return sysDir(GetWindowsDirectoryW); }
base::Result<std::string> SystemDir() { return sysDir(GetSystemDirectoryW); }

base::Result<bool> ProcessIsWow64() {
  BOOL wow = FALSE;
  // A failed query must stay an error: false would send NativeToolPath to the system directory.
  if (!IsWow64Process(GetCurrentProcess(), &wow)) return base::LastSysError();
  return wow != FALSE;
}

}  // namespace syspaths
