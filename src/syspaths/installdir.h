// The install directory (Kestrova under Program Files) with its optional override.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace syspaths {

// A source of a folder path (a known folder, the system directory).
using PathSource = std::function<base::Result<std::string>()>;

// The install directory: the override value, unchanged, when allowOverride is set
// and the value is not empty; else Program Files joined with Kestrova. Failures:
// "install: Program Files known folder: %w" when the source fails, "install: Program
// Files folder %q is not an absolute path" when it gives an empty path or one
// without a drive colon.
//
//   auto dir = syspaths::InstallDirFrom(false, "", syspaths::KnownProgramFiles);
base::Result<std::string> InstallDirFrom(bool allowOverride, const std::string& override,
                                         const PathSource& programFiles);

}  // namespace syspaths
