// The Windows binding of the swap driver: the volume a path lies on.
#include <windows.h>

#include <string>

#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "upgrade/driver.h"

namespace upgrade {

std::string SystemVolumeOf(const std::string& path) {
  std::wstring w = base::utf8::Widen(path);
  wchar_t root[MAX_PATH + 1];
  // The path need not exist yet; fall back to its lexical volume then.
  if (!GetVolumePathNameW(w.c_str(), root, MAX_PATH + 1)) return base::winpath::VolumeName(path);
  std::string r = base::utf8::Narrow(root);
  while (r.size() > 1 && (r.back() == '\\' || r.back() == '/')) r.pop_back();
  return r;
}

}  // namespace upgrade
