// The install directory (Kestrova under Program Files) with its optional override.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace updatesig {

// A source of a folder path (a known folder, the system directory).
using PathSource = std::function<base::Result<std::string>()>;

// The install directory: the override value when allowed and non-empty, else
// Program Files (which must be absolute) joined with Kestrova.
base::Result<std::string> InstallDirFrom(bool allowOverride, const std::string& override,
                                         const PathSource& programFiles);

}  // namespace updatesig
