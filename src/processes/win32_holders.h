// The Windows side of the holder scan, open to tests: the four Restart Manager calls as a
// replaceable set, and the process queries the other Windows bindings share.
#pragma once

#include <windows.h>
// After windows.h, whose types it uses.
#include <restartmanager.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/fs.h"
#include "upgrade/swap_errors.h"

namespace processes {

// RmStartSession, RmRegisterResources, RmGetList and RmEndSession, with the platform's
// signatures.
struct RestartManagerCalls {
  std::function<DWORD(DWORD* session, DWORD flags, WCHAR* key)> StartSession;
  std::function<DWORD(DWORD session, UINT nFiles, LPCWSTR* files, UINT nApps, RM_UNIQUE_PROCESS* apps,
                      UINT nServices, LPCWSTR* services)>
      RegisterResources;
  std::function<DWORD(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* info, DWORD* reasons)>
      GetList;
  std::function<DWORD(DWORD session)> EndSession;
};

// Finds the calls; an error when they cannot be had.
using RestartManagerLookup = std::function<base::Result<RestartManagerCalls>()>;

// The system's calls in rstrtmgr.dll, loaded from the system directory on first use.
base::Result<RestartManagerCalls> SystemRestartManager();

// RestartManagerHolders over the given lookup (SystemRestartManager in production), with
// the files that collectFiles finds under dir on fs.
base::Result<std::vector<processes::Holder>> restartManagerHoldersWith(host::FileSystem& fs, base::Clock& clock,
                                                                   const std::string& dir,
                                                                   const RestartManagerLookup& lookup);

// Enables SeDebugPrivilege in Setup's own token, so that the elevated Setup can open
// processes of other accounts (a service's). Silent when it cannot.
void enableDebugPrivilege();

// The full Win32 path of the process's executable (QueryFullProcessImageNameW, flags 0,
// 260 UTF-16 units); the system error when the query fails.
base::Result<std::string> ProcessImagePath(HANDLE process);

}  // namespace processes
