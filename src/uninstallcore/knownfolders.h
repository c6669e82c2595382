// Known folders, the install directory, the process-wide override switches and the
// start-up line that names the trusted system-tools directory.
#pragma once

#include <atomic>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace uninstallcore {

// Whether KESV_INSTALL_DIR may replace the install directory / KESV_SERVICE_NAME the
// service name. Both start on; the Setup entry turns both off before anything reads
// them.
extern std::atomic<bool> AllowInstallDirEnv;
extern std::atomic<bool> AllowServiceNameEnv;

base::Result<std::string> KnownProgramFiles();
base::Result<std::string> KnownProgramFilesX86();
base::Result<std::string> KnownProgramData();
base::Result<std::string> knownProgramFiles();
base::Result<std::string> WindowsDir();
base::Result<std::string> SystemDir();
base::Result<bool> isWow64Process();

// Kestrova under Program Files (or the allowed override).
base::Result<std::string> InstallDir();

// Writes the one line that names the system-tools directory.
void LogSystemToolsDir(const base::LogFunc& log);

}  // namespace uninstallcore
