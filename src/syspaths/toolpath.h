// Trusted tool paths: system tools are started from an absolute path inside the
// system directory, never through the search path.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "syspaths/installdir.h"

namespace syspaths {

// The prefix used when a tool's directory cannot be resolved: the start then fails
// instead of searching elsewhere. Every caller of SystemToolPath and NativeToolPath
// follows this rule through ToolPathOrUnavailable.
inline constexpr const char* kUnavailableSystemDir = "\\\\?\\unavailable-system-directory\\";

// Whether the running process is a 32-bit process on 64-bit Windows.
using Wow64Query = std::function<base::Result<bool>()>;

// The system directory from source, unchanged, accepted only when it is non-empty
// and has a drive colon: "system directory: %w", "system directory %q is not an
// absolute path".
base::Result<std::string> TrustedWorkDir(const PathSource& systemDir);

// The tool's absolute path in the system directory:
//   SystemToolPath(src /* C:\Windows\System32\ */, "sc.exe") -> C:\Windows\System32\sc.exe
// A name is never a path: empty, ".", ".." or a name with '/', '\' or ':' fails with
// "invalid tool name %q".
base::Result<std::string> SystemToolPath(const PathSource& systemDir, const std::string& name);

// The native build of a tool even from a 32-bit process on 64-bit Windows, which
// reaches it as <Windows>\Sysnative\name; any other process takes it from the
// system directory. Failures: "invalid tool name %q", "wow64 query: %w", "system
// directory: %w", "system directory %q is not an absolute path".
base::Result<std::string> NativeToolPath(const Wow64Query& wow64, const PathSource& windowsDir,
                                         const PathSource& systemDir, const std::string& name);

// The path to start: the resolved one, or kUnavailableSystemDir + name.
//
//   runner.Run(syspaths::ToolPathOrUnavailable(syspaths::SystemToolPath(sys, "sc.exe"), "sc.exe"), ...);
std::string ToolPathOrUnavailable(const base::Result<std::string>& resolved, const std::string& name);

}  // namespace syspaths
