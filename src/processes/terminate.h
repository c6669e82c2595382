// Ending the product's running processes before its folder is swapped or removed: every
// process whose executable lies under a folder (from a process snapshot), or, where no
// snapshot can be taken, the product's programs by name. The swap, the legacy removal and
// the uninstall all end processes through this one place.
//
//   processes::Terminator t = processes::SystemTerminator(fs, clock, log);
//   processes::EndProcessesUnder("C:\\Program Files\\Kestrova", t);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"

namespace processes {

// The names ended by name when no process list can be taken.
inline constexpr const char* kAppExes[] = {"Kestrova.exe", "Kestrova Helper.exe"};
// How long the ended processes get to let go of their files.
inline constexpr base::Duration kHandleRelease = std::chrono::seconds(2);

// One open process: its image path and its termination. Closed when destroyed.
class Process {
 public:
  virtual ~Process() = default;
  virtual base::Result<std::string> ImagePath() = 0;
  virtual base::Error Terminate(uint32_t exitCode) = 0;
};

// A snapshot of the running processes: snapshotErr when none could be taken, firstErr
// when its first entry could not be read; pids otherwise. parents[i], when present, is
// the process that started pids[i].
struct ProcessList {
  base::Error snapshotErr;
  base::Error firstErr;
  std::vector<uint32_t> pids;
  std::vector<uint32_t> parents;
};

struct ProcessOps {
  std::function<ProcessList()> snapshot;
  // Opens a process for termination and image query; null when that fails.
  std::function<std::unique_ptr<Process>(uint32_t pid)> open;
  // The running program's own process number; empty when unknown.
  std::function<uint32_t()> self;
};

// The processes never to end: self and the chain of processes that started it, as far
// as the snapshot's parents reach (a loop in the chain ends the walk). Empty when self
// is 0.
std::vector<uint32_t> SelfAndAncestors(const ProcessList& list, uint32_t self);

// What ending processes reaches the system through.
struct Terminator {
  ProcessOps processes;
  // Ends every process running the named executable (taskkill /F /IM, with its deadline).
  std::function<void(const std::string& exe)> killByName;
  base::Clock* clock = nullptr;
  base::LogFunc log;
};

// The running system's process snapshot (toolhelp on Windows; elsewhere a snapshot that
// fails, so termination falls back to ending the app by name).
ProcessOps SystemProcesses();

// The production terminator over the machine's file system and clock: the system's
// snapshot, taskkill through the service tools' runner.
Terminator SystemTerminator(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log);

// Ends every process whose image lies under dir, then waits kHandleRelease for their
// handles to go. Without a snapshot it ends the app by name instead. The running
// program and the processes that started it are never ended, even from inside dir: an
// uninstaller in the install folder, and a product uninstaller waiting on Setup, must
// live to finish (the folder then goes at the next restart).
void EndProcessesUnder(const std::string& dir, const Terminator& t);

// The processes still running from under dir, as "<pid> (<image>)", the running
// program and the ones that started it left out; empty when no snapshot can be taken.
std::vector<std::string> RunningUnder(const std::string& dir, const ProcessOps& ops);

// Ends the product's programs by name (kAppExes), then waits kHandleRelease.
void EndAppByName(const Terminator& t);

}  // namespace processes
