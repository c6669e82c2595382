// Known folders, the install directory, the process-wide override switches and the
// start-up line that names the trusted system-tools directory.
#pragma once

#include <atomic>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "syspaths/installdir.h"
#include "syspaths/toolpath.h"

namespace syspaths {

// Whether KESV_INSTALL_DIR may replace the install directory / KESV_SERVICE_NAME the
// service name. Both start on; the Setup entry turns both off before anything reads
// them (and before any other task starts), so the installer honours neither.
extern std::atomic<bool> AllowInstallDirEnv;
extern std::atomic<bool> AllowServiceNameEnv;

// Known folders through the shell's known-folder service (no token, flags 0). On
// Linux, which has none, they fail; the product ships for Windows only.
base::Result<std::string> KnownProgramFiles();
base::Result<std::string> KnownProgramFilesX86();
base::Result<std::string> KnownProgramData();
// The all-users Programs folder of the Start menu and the public desktop.
base::Result<std::string> KnownCommonPrograms();
base::Result<std::string> KnownPublicDesktop();
// GetWindowsDirectoryW / GetSystemDirectoryW (Linux: an error).
base::Result<std::string> WindowsDir();
base::Result<std::string> SystemDir();
// Whether this is a 32-bit process on 64-bit Windows (Linux: false).
base::Result<bool> ProcessIsWow64();

// Kestrova under programFiles (KnownProgramFiles in production), or KESV_INSTALL_DIR
// while AllowInstallDirEnv is on.
//
//   auto dir = syspaths::InstallDir(syspaths::KnownProgramFiles);
base::Result<std::string> InstallDir(const syspaths::PathSource& programFiles);

// Where LogSystemToolsDir looks; the production sources unless a test sets others.
struct SystemToolsSources {
  syspaths::PathSource systemDir = SystemDir;
  syspaths::PathSource windowsDir = WindowsDir;
  syspaths::Wow64Query wow64 = ProcessIsWow64;
};

// Writes the one line that names the system-tools directory:
//   "system tools: UNRESOLVED (%v): tools will not be started"
//   "system tools: %s (wow64 query failed: %v; pnputil will not be started)"
//   "system tools: %s (32-bit process on 64-bit Windows: %t; pnputil: %s)"
void LogSystemToolsDir(const base::LogFunc& log, const SystemToolsSources& src);
void LogSystemToolsDir(const base::LogFunc& log);

}  // namespace syspaths
