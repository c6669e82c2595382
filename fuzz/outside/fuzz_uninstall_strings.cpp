// Fuzzes the uninstall strings of other programs' registry entries and the trusted
// folder test they meet: the executable parsed from a string is part of it, and a path
// accepted under a trusted folder never climbs out of it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/casefold.h"
#include "base/winpath.h"
#include "legacy/legacy.h"
#include "syspaths/trusted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string exe = legacy::parseUninstallExe(s);
  if (exe.size() > s.size()) abort();
  const std::vector<std::string> trusted = {"C:\\Program Files", "C:\\Program Files (x86)", "C:\\Windows"};
  if (syspaths::UnderAnyDir(exe, trusted)) {
    // Inside one of them after cleaning, whatever the text did to get there.
    const std::string p = base::UpperUnits(base::winpath::ToSlash(base::winpath::Clean(exe)));
    bool inside = false;
    for (const std::string& d : trusted) {
      const std::string prefix = base::UpperUnits(base::winpath::ToSlash(d)) + "/";
      if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0) inside = true;
    }
    if (!inside) abort();
  }
  (void)syspaths::norm(exe);
  (void)base::winpath::Extended(exe);
  return 0;
}
