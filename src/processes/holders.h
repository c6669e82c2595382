// The processes that hold files under a directory, and their termination: what the swap
// engine's Env takes as its Holders and Kill functions.
//
//   upgrade::Env env;
//   env.Holders = [&](const std::string& dir) { return processes::RestartManagerHolders(fs, clock, dir); };
//   env.Kill = processes::TerminateHolder;           // ends one of them, unless its PID was reused
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/fs.h"

namespace processes {

// One process that holds files under a directory.
//
//   processes::Holder h{4120, "Explorer", "C:\\Windows\\explorer.exe", ""};
//   h.String();  // "Explorer (PID 4120, C:\Windows\explorer.exe)"
struct Holder {
  uint32_t PID = 0;
  std::string AppName;      // the Restart Manager's display name; may be empty
  std::string ImagePath;    // the executable's full path; empty when it could not be queried
  std::string ServiceName;  // the short name of a service hosted in the process; may be empty

  // AppName, else the last component of ImagePath, else "PID n".
  std::string display() const;
  // display() followed by the PID, image path and service in parentheses.
  std::string String() const;
};

// At most this many files are registered with the Restart Manager.
inline constexpr size_t kMaxFiles = 1000;
// The directory walk that collects them stops after this long.
inline constexpr base::Duration kCollectTime = std::chrono::seconds(5);

// The files under dir to ask the Restart Manager about, at most kMaxFiles: executables
// and libraries (.dll .exe .sys .ocx, any case) first, since a process that runs from
// the directory is the likeliest holder and one of its files is enough to find it, then
// other files, each in the walk's order (depth first, names in byte order). The walk
// does not enter links, and stops after kCollectTime or once kMaxFiles modules are found;
// entries it cannot read are skipped.
std::vector<std::string> collectFiles(host::FileSystem& fs, base::Clock& clock, const std::string& dir);

// The processes that have files (loaded modules included) open under dir (the files
// collectFiles finds there on fs, within its time on clock), in the
// Restart Manager's order, without Setup itself; ImagePath is empty where the process
// could not be queried. A process whose current directory lies in the tree, or that
// holds a bare folder handle, is not listed. No files under dir: an empty list.
// Failures: "rstrtmgr.dll unavailable: %w", "RmStartSession: error %d",
// "RmRegisterResources: error %d", "RmGetList: error %d".
base::Result<std::vector<Holder>> RestartManagerHolders(host::FileSystem& fs, base::Clock& clock,
                                                        const std::string& dir);

// Ends one holder with exit code 1 and waits up to 5s for it to go. When the holder
// carries an ImagePath, the process must still run that executable (compared without
// case): a number the system has given to another program since is left alone.
// Failures: "refusing to terminate PID %d" (0 or Setup itself), "open PID %d: %w",
// "PID %d is no longer %s (PID reuse guard)", "TerminateProcess PID %d: %w".
base::Error TerminateHolder(const Holder& holder);

}  // namespace processes
