#include <windows.h>

#include "base/syserr.h"
#include "base/win32_owners.h"
#include "netfx/release.h"

namespace netfx {

base::Result<uint32_t> ReadReleaseOS(int view) {
  REGSAM access = KEY_QUERY_VALUE | (view == 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  base::win::UniqueHkey key;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full",
                             0, access, key.put());
  if (st == ERROR_FILE_NOT_FOUND) return ErrReleaseNotPresent;
  if (st != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(st));
  // The value is a DWORD on every real system; a QWORD is read too, so that an
  // oversized value is reported instead of being cut down to 32 bits.
  uint64_t value = 0;
  DWORD size = sizeof(value);
  st = RegGetValueW(key.get(), nullptr, L"Release", RRF_RT_REG_DWORD | RRF_RT_REG_QWORD, nullptr, &value,
                    &size);
  if (st == ERROR_FILE_NOT_FOUND) return ErrReleaseNotPresent;
  if (st != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(st));
  if (size == sizeof(DWORD)) value &= 0xFFFFFFFFu;
  if (value > 0xFFFFFFFFull) return base::New("netfx: Release value out of range");
  return static_cast<uint32_t>(value);
}

}  // namespace netfx
