// Where trusted programs live (Program Files, Program Files (x86), the Windows
// directory) and the path of the running program itself.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "syspaths/installdir.h"

namespace syspaths {

// Program Files, Program Files (x86) and the Windows directory, in this order, each
// only when its source resolved without error to a non-empty path.
//
//   if (syspaths::UnderAnyDir(uninstaller, syspaths::TrustedSystemDirs())) ...
std::vector<std::string> TrustedSystemDirs();
std::vector<std::string> TrustedSystemDirsFrom(const syspaths::PathSource& programFiles,
                                               const syspaths::PathSource& programFilesX86,
                                               const syspaths::PathSource& windowsDir);

// The running program's path with links resolved. When resolving fails, path is the
// unresolved one and err says why; when even that is unknown, path is empty.
struct ExecutablePath {
  std::string path;
  base::Error err;
};
ExecutablePath SelfExecutable();

}  // namespace syspaths
