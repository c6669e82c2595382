// The uninstall entry's DisplayVersion, the installed-version source used when the
// service binary cannot tell.
#include <windows.h>

#include <string>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/win32_system.h"
#include "versions/version.h"

namespace versions {

base::Result<std::string> InstalledVersionFromARP() {
  base::win::UniqueHkey key;
  LONG rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova",
                    0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (rc != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(rc));
  base::Result<std::string> v = base::win::ReadRegString(key.get(), L"DisplayVersion");
  if (!v) return base::Errorf("no DisplayVersion: %v", v.error());
  return v;
}

}  // namespace versions
