// The uninstall entry's DisplayVersion, the installed-version source used when the
// service binary cannot tell.
#include <windows.h>

#include <string>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "versions/version.h"

namespace versions {

namespace {

// Reads a REG_SZ / REG_EXPAND_SZ value as stored (no expansion).
base::Result<std::string> readString(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return base::New("unexpected key value type");
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
  if (rc != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return base::New("unexpected key value type");
  buf.resize(got / sizeof(wchar_t));
  // A stored string may or may not carry its terminator; the text ends at the first NUL.
  size_t nul = buf.find(L'\0');
  if (nul != std::wstring::npos) buf.resize(nul);
  return base::utf8::Narrow(buf);
}

}  // namespace

base::Result<std::string> InstalledVersionFromARP() {
  base::win::UniqueHkey key;
  LONG rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova",
                    0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (rc != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(rc));
  base::Result<std::string> v = readString(key.get(), L"DisplayVersion");
  if (!v) return base::Errorf("no DisplayVersion: %v", v.error());
  return v;
}

}  // namespace versions
