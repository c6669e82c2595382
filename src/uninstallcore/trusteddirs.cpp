// The trusted system directories from their sources.
#include "uninstallcore/trusteddirs.h"

#include "uninstallcore/knownfolders.h"

namespace uninstallcore {

std::vector<std::string> TrustedSystemDirsFrom(const updatesig::PathSource& programFiles,
                                               const updatesig::PathSource& programFilesX86,
                                               const updatesig::PathSource& windowsDir) {
  std::vector<std::string> out;
  // An unset source, a failed lookup and an empty path are each left out, so the result holds zero
  // to three folders and positions carry no meaning: if the second lookup fails, the Windows
  // directory comes second, not third.
  for (const updatesig::PathSource* src : {&programFiles, &programFilesX86, &windowsDir}) {
    if (!*src) continue;
    auto dir = (*src)();
    if (dir && !dir->empty()) out.push_back(*dir);
  }
  return out;
}

std::vector<std::string> TrustedSystemDirs() {
  return TrustedSystemDirsFrom(KnownProgramFiles, KnownProgramFilesX86, WindowsDir);
}

}  // namespace uninstallcore
