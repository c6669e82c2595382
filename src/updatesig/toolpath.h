// Trusted tool paths: system tools are started from an absolute path inside the
// system directory, never through the search path.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "updatesig/installdir.h"

namespace updatesig {

// The prefix used when a tool's directory cannot be resolved: the start then fails
// instead of searching elsewhere.
inline constexpr const char* kUnavailableSystemDir = "\\\\?\\unavailable-system-directory\\";

using Wow64Query = std::function<base::Result<bool>()>;

// The system directory from source, accepted only when absolute.
base::Result<std::string> TrustedWorkDir(const PathSource& systemDir);
// The tool's absolute path in the system directory.
base::Result<std::string> SystemToolPath(const PathSource& systemDir, const std::string& name);
// The native build of a tool even from a 32-bit process (through Sysnative).
base::Result<std::string> NativeToolPath(const Wow64Query& wow64, const PathSource& windowsDir,
                                         const PathSource& systemDir, const std::string& name);
// The path to start: the resolved one, or kUnavailableSystemDir + name.
std::string ToolPathOrUnavailable(const base::Result<std::string>& resolved, const std::string& name);

}  // namespace updatesig
