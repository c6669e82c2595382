// The install directory from its sources.
#include "syspaths/installdir.h"

#include "base/fmt.h"
#include "base/winpath.h"

namespace syspaths {

base::Result<std::string> InstallDirFrom(bool allowOverride, const std::string& override,
                                         const PathSource& programFiles) {
  if (allowOverride && !override.empty()) return override;
  auto pf = programFiles();
  if (!pf) return base::Errorf("install: Program Files known folder: %w", pf.error());
  // A path without a drive would resolve against the working directory.
  if (pf->empty() || pf->find(':') == std::string::npos) {
    return base::Errorf("install: Program Files folder %q is not an absolute path", *pf);
  }
  return base::winpath::Join(*pf, "Kestrova");
}

}  // namespace syspaths
