// Registry strings and file owners.
#include "base/win32_system.h"

#include <aclapi.h>
#include <sddl.h>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"

namespace base::win {

// Turns two kinds of system data, a registry string and the owner of an open file, into narrow
// text. Both functions stop at the first call that fails and return its status as an error, and
// neither keeps state between calls.
Result<std::string> ReadRegString(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return FromSysCode(static_cast<uint32_t>(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return New("unexpected key value type");
  // The extra character makes room for an odd byte count, which the division rounds down. "ab"
  // stored with its terminator reports 6 bytes, so the buffer holds 4 characters; 6 bytes come
  // back and the cut at the NUL leaves "ab".
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
  if (rc != ERROR_SUCCESS) return FromSysCode(static_cast<uint32_t>(rc));
  // The value can be replaced between the two queries, so the type of the data actually read is
  // checked again.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return New("unexpected key value type");
  buf.resize(got / sizeof(wchar_t));
  if (size_t nul = buf.find(L'\0'); nul != std::wstring::npos) buf.resize(nul);
  return utf8::Narrow(buf);
}

Result<std::string> FileOwnerSid(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  // owner points into this descriptor, so sd must stay alive until the SID has been converted.
  UniqueLocal<void> sd;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                             sd.put());
  if (rc != ERROR_SUCCESS) return Errorf("owner of %s: %w", path, FromSysCode(rc));
  if (!owner) return Errorf("owner of %s: %v", path, New("the security descriptor has no owner"));
  UniqueLocal<wchar_t> text;
  if (!ConvertSidToStringSidW(owner, text.put())) return Errorf("owner of %s: %w", path, LastSysError());
  return utf8::Narrow(text.get());
}

}  // namespace base::win
