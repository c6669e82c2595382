// The shared logs folder under ProgramData: readable product folder, writable logs
// folder inside it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace securefolders {

// Creates or re-secures one folder with an SDDL (ensureDirSDDL in production).
using EnsureDirFunc = std::function<base::Error(const std::string& path, const std::string& sddl)>;

// Secures the parent of path (Kestrova under ProgramData) with kUsersReadDirSDDL,
// then path itself (its logs folder) with kUsersModifyDirSDDL, so non-elevated
// product processes can write their logs but cannot change the product folder. A
// failure on the parent is "Kestrova folder %q: %w"; one on the logs folder is
// returned unchanged.
//
//   securefolders::EnsureSharedLogsDir(programData + "\\Kestrova\\logs");
base::Error EnsureSharedLogsDir(const std::string& path, const EnsureDirFunc& ensure);
base::Error EnsureSharedLogsDir(const std::string& path);

// The same for the state folder (Kestrova\state under ProgramData): the parent, then
// path, each with kUsersReadDirSDDL; an existing folder is taken over and re-secured,
// so one a standard user made before the first install can no longer be changed by
// that user (nor turned into a link) before anything in it is trusted. Errors as above.
//
//   securefolders::EnsureSharedStateDir(programData + "\\Kestrova\\state");
base::Error EnsureSharedStateDir(const std::string& path, const EnsureDirFunc& ensure);
base::Error EnsureSharedStateDir(const std::string& path);

}  // namespace securefolders
