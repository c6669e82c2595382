// How a holder is named in logs and messages.
#include <algorithm>

#include "base/fmt.h"
#include "processes/holders.h"

namespace processes {

std::string Holder::display() const {
  if (!AppName.empty()) return AppName;
  if (!ImagePath.empty()) {
    std::string p = ImagePath;
    // Slashes become backslashes in a copy, so one search finds the last separator of either kind:
    // "C:/Windows\explorer.exe" gives "explorer.exe".
    std::replace(p.begin(), p.end(), '/', '\\');
    size_t slash = p.find_last_of('\\');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
  return base::Sprintf("PID %d", PID);
}

std::string Holder::String() const {
  // With neither a name nor a path the number shows twice: "PID 7 (PID 7)".
  std::string s = display() + base::Sprintf(" (PID %d", PID);
  if (!ImagePath.empty()) s += ", " + ImagePath;
  if (!ServiceName.empty()) s += ", service " + ServiceName;
  return s + ")";
}

}  // namespace processes
