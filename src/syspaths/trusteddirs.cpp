// The trusted system directories from their sources.
#include "syspaths/trusteddirs.h"

#include "syspaths/knownfolders.h"

namespace syspaths {

// Collects folder paths by calling the sources in a fixed order and keeping the non-empty
// successes. Errors are dropped without a report, so the result can be shorter than three entries,
// or empty.
std::vector<std::string> TrustedSystemDirsFrom(const syspaths::PathSource& programFiles,
                                               const syspaths::PathSource& programFilesX86,
                                               const syspaths::PathSource& windowsDir) {
  std::vector<std::string> out;
  for (const syspaths::PathSource* src : {&programFiles, &programFilesX86, &windowsDir}) {
    // Calling an empty std::function would throw.
    if (!*src) continue;
    auto dir = (*src)();
    if (dir && !dir->empty()) out.push_back(*dir);
  }
  return out;
}

std::vector<std::string> TrustedSystemDirs() {
  return TrustedSystemDirsFrom(KnownProgramFiles, KnownProgramFilesX86, WindowsDir);
}

}  // namespace syspaths
