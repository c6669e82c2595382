// The uninstall's removal of the install tree: retried while something holds it,
// then queued for deletion at the next start; and the checks that make it leave the
// folder alone once a new install has taken it over.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "applylock/applylock.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "deferdel/tree.h"
#include "host/fs.h"
#include "syspaths/trusteddirs.h"

namespace deferdel {

// What a `sc query` of the product service gave: its standard output, and err when
// the query failed (the program could not run, or it ended with a non-zero exit
// code, which exitCode then holds).
struct ServiceQuery {
  std::string output;
  base::Error err;
  std::optional<int> exitCode;
};
using ServiceProbe = std::function<ServiceQuery()>;

struct TakenOver {
  bool takenOver = false;
  std::string reason;
};

// Whether the queried service shows that a new install owns the folder. Only a
// missing service, one marked for deletion, and the states STOPPED and STOP_PENDING
// prove the old service is going away; anything else, an unreadable answer
// included, counts as taken over. The state is the second field after "STATE" and
// ":" on the first line of that shape.
TakenOver ServiceTakenOver(const ServiceQuery& q);

// Takes the apply lock without waiting.
using TryLockFunc = std::function<base::Result<applylock::ApplyLock>()>;

// Whether a new install or the updater has taken the folder over: the service probe
// says so, or the apply lock is held. probe and lock are required (without them the
// folder counts as taken over); when the lock file did not exist before the probe
// (lockExisted; absent: it existed) and removeLock is given, the file the probe made
// is removed again.
bool Superseded(const ServiceProbe& probe, const TryLockFunc& lock, const std::function<bool()>& lockExisted,
                const std::function<base::Error()>& removeLock, const base::LogFunc& logf);

// A directory's identity: volume serial and file index ("%08x:%08x%08x"), or none
// when it does not exist.
struct DirID {
  std::string id;
  bool exists = false;
};

// The operations RemoveInstallTree works through. removeAll, clock, readDir,
// userWritable, schedule and max are required; the others may be empty.
struct TreeEnv {
  std::function<base::Error(const std::string& path)> removeAll;
  base::Clock* clock = nullptr;  // the waits and the five-minute budget
  std::function<bool()> superseded;
  std::function<base::Error()> clearStale;  // removes the tree's entries queued earlier
  std::function<base::Result<DirID>(const std::string& path)> identity;
  std::function<syspaths::ExecutablePath()> selfExe;
  ReadDirFunc readDir;
  UserWritableFunc userWritable;
  ScheduleFunc schedule;
  int max = 0;
  base::LogFunc treeLogf;  // for ScheduleTree
  base::LogFunc logf;
};

struct TreeOutcome {
  bool Removed = false;
  int Attempts = 0;
  bool LeftAlone = false;  // a new install took the folder over; nothing more was done
  ScheduleReport Report;   // filled when scheduling ran
  base::Error Err;         // an invalid install dir, or the scheduling refused
};

inline constexpr int kRemoveAttempts = 61;
inline constexpr base::Duration kRemoveRetryEvery = std::chrono::seconds(5);
inline constexpr base::Duration kRemoveRetryFor = std::chrono::minutes(5);

// Removes installDir, retrying every 5 s for up to 5 minutes (61 attempts; one when
// the running program lies inside it), then queues what is left for deletion at the
// next start. Between attempts and after queuing it checks whether the folder was
// replaced (identity) or taken over (superseded); then it stops, leaves the files and
// undoes its own queue (clearStale). Every decision is logged.
TreeOutcome RemoveInstallTree(const std::string& installDir, const TreeEnv& env);

// The uninstall's removal: a missing install dir (or one that is not a directory)
// is only logged; else RemoveInstallTree with env. The outcome is only logged.
void RemoveInstallDirWith(host::FileSystem& fs, const std::string& installDir, const TreeEnv& env);

// InstallSuperseded over its parts: the lock file is installDir's apply lock file,
// taken once through lock; fs says whether it existed and removes it.
bool installSupersededWith(const std::string& installDir, const ServiceProbe& probe,
                           const applylock::LockPrimitive& lock, host::FileSystem& fs,
                           const base::LogFunc& log);

// ScheduleTreeDeleteOnReboot over its parts: ScheduleTree of path inside the install
// tree of installDir with the cap of 3000, and the summary line
// "[reboot-delete] %s: %d files + %d directories queued, ...".
struct TreeOps {
  ReadDirFunc readDir;
  UserWritableFunc userWritable;
  ScheduleFunc schedule;
};
base::Error scheduleTreeDeleteOnRebootWith(const std::function<base::Result<std::string>()>& installDir,
                                           const std::string& path, const TreeOps& ops,
                                           const base::LogFunc& log);

#ifdef _WIN32
// The production bindings.

// The entries of dir (FindFirstFileW/FindNextFileW) without "." and "..";
// "list %s: %w" on failure.
base::Result<std::vector<Entry>> OSReadDir(const std::string& dir);
// MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT): the system appends the
// path with an empty target to the pending list.
base::Error ScheduleDeleteOnReboot(const std::string& path);
// The identity of the directory itself (a reparse point is not followed).
base::Result<DirID> DirIdentity(const std::string& path);
// Superseded for installDir on fs with its apply lock (applylock::TryLockFile) and
// probe, the service query of the product service.
bool InstallSuperseded(host::FileSystem& fs, const std::string& installDir, const ServiceProbe& probe,
                       const base::LogFunc& log);
// Queues a stale tree beside the install directory (syspaths::InstallDir) with the
// system's listing, ACL check and queue.
base::Error ScheduleTreeDeleteOnReboot(const std::string& path, const base::LogFunc& log);
// The uninstall's removal of installDir on the machine's file system and clock with
// every production binding.
void RemoveInstallDir(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, const std::string& installDir,
                      const ServiceProbe& probe, const base::LogFunc& log);
#endif

}  // namespace deferdel
