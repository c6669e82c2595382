// The retry loop of the install-tree removal, its leave-alone checks, and the
// portable halves of the production entry points.
#include "deferdel/remove.h"

#include <vector>

#include "applylock/applylock.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deferdel {

namespace {

// The state name of `sc query` output, or "" when no line has the STATE shape.
std::string scState(std::string_view out) {
  // Each pass takes one line and shortens out, so the scan ends on the last line whether or not it
  // has a newline.
  while (!out.empty()) {
    size_t cut = out.find('\n');
    std::string_view line = base::TrimSpace(out.substr(0, cut));
    out = cut == std::string_view::npos ? std::string_view() : out.substr(cut + 1);
    if (line.substr(0, 5) != "STATE") continue;
    std::string_view rest = base::TrimSpace(line.substr(5));
    // The colon must follow directly, so a line that merely begins with those five letters is
    // passed over and the scan goes on.
    if (rest.empty() || rest.front() != ':') continue;
    // "STATE : 4 RUNNING" leaves the fields "4" and "RUNNING", and the second one is returned. A
    // line with fewer than two fields does not end the search.
    auto f = base::Fields(rest.substr(1));
    if (f.size() >= 2) return std::string(f[1]);
  }
  return "";
}

constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceMarkedForDelete = 1072;

}  // namespace

TakenOver ServiceTakenOver(const ServiceQuery& q) {
  // The exit code decides before any output is parsed. An empty exitCode equals neither constant,
  // so a query that could not run at all falls through to taken over.
  if (q.err) {
    if (q.exitCode == kErrorServiceDoesNotExist) return {false, "service does not exist"};
    if (q.exitCode == kErrorServiceMarkedForDelete) return {false, "service is marked for deletion"};
    return {true, "sc query failed: " + q.err.message()};
  }
  std::string state = scState(q.output);
  if (state.empty()) return {true, "sc query: no STATE line in the output"};
  if (state == "RUNNING" || state == "START_PENDING") return {true, "service is " + state};
  if (state == "STOPPED" || state == "STOP_PENDING") return {false, "service is registered but " + state};
  // PAUSED, for instance, ends here and counts as taken over, as does a state name this code has
  // never heard of.
  return {true, "service state " + state + " is not one that proves the old service is going away"};
}

bool Superseded(const ServiceProbe& probe, const TryLockFunc& lock, const std::function<bool()>& lockExisted,
                const std::function<base::Error()>& removeLock, const base::LogFunc& logf) {
  auto log = [&](const std::string& line) {
    if (logf) logf(line);
  };
  // Deleting files a new install may own is the worse mistake: an unknown answer
  // leaves them alone.
  if (!probe || !lock) {
    log("[uninstall] supersede probe is not wired: treating the install dir as taken over");
    return true;
  }
  // The service is asked first, and a taken-over answer returns before the lock file is touched.
  TakenOver t = ServiceTakenOver(probe());
  if (t.takenOver) {
    log(base::Sprintf("[uninstall] %s: treating the install dir as taken over", t.reason));
    return true;
  }
  // This must be asked before lock(), which may create the file. Without lockExisted the file
  // counts as already there, so it is never removed below.
  bool existed = lockExisted ? lockExisted() : true;
  auto held = lock();
  // Every failure to get the lock lands here, not just a lock held by someone else.
  if (!held) {
    log(base::Sprintf("[uninstall] apply lock: %v: treating the install dir as taken over", held.error()));
    return true;
  }
  // The lock is only a probe: it is given back at once, so the caller does not hold it when this
  // returns false.
  held->Release();
  // The probe must not leave a lock file behind in a folder that is going away.
  if (!existed && removeLock) removeLock().ignore();
  return false;
}

TreeOutcome RemoveInstallTree(const std::string& installDir, const TreeEnv& env) {
  auto log = [&](const std::string& line) {
    if (env.logf) env.logf(line);
  };
  TreeOutcome out;
  // An invalid dir returns before any env operation runs, with Attempts still 0 and Err set.
  if (base::Error err = ValidInstallDir(installDir)) {
    log(base::Sprintf("[uninstall] refusing to remove %q: %v", installDir, err));
    out.Err = err;
    return out;
  }

  // The replaced check: a folder that vanished and came back, or is another folder
  // now, belongs to whoever made it.
  bool replacedCheck = false;
  std::string identity;
  bool seenMissing = false;
  // The identity read here is the baseline for the later checks. If it cannot be read, or the dir
  // does not exist yet, replacedCheck stays false and only superseded can stop the removal.
  if (env.identity) {
    auto id = env.identity(installDir);
    if (!id) {
      log(base::Sprintf(
          "[uninstall] cannot read the identity of %s (%v): the directory-replaced signal is off", installDir,
          id.error()));
    } else if (id->exists) {
      replacedCheck = true;
      identity = id->id;
    }
  }
  // Keeps state between calls: once the dir has been seen missing, any later sighting counts as a
  // replacement, even if it shows the same id as the baseline.
  auto replacedReason = [&]() -> std::string {
    if (!replacedCheck) return "";
    auto id = env.identity(installDir);
    // Unlike the first read, a failure here counts as replaced, because a baseline exists and can
    // no longer be confirmed.
    if (!id) return "cannot read the identity of the install dir: " + id.error().message();
    if (!id->exists) {
      seenMissing = true;
      return "";
    }
    if (seenMissing) return "the install dir was removed and is back";
    if (id->id != identity) return "the install dir is a different directory now";
    return "";
  };
  // Runs the identity check first, so the superseded callback is not called when the folder is
  // already known to be replaced. A true result has set LeftAlone and logged the reason, and the
  // caller just returns out.
  auto leaveAlone = [&]() {
    if (std::string reason = replacedReason(); !reason.empty()) {
      out.LeftAlone = true;
      log(base::Sprintf("[uninstall] %s: leaving %s alone", reason, installDir));
      return true;
    }
    if (env.superseded && env.superseded()) {
      out.LeftAlone = true;
      log(base::Sprintf("[uninstall] a new install owns %s: leaving the remaining files alone", installDir));
      return true;
    }
    return false;
  };

  int limit = kRemoveAttempts;
  if (env.selfExe) {
    // An unresolved path still names where the program runs from.
    syspaths::ExecutablePath self = env.selfExe();
    if (!self.path.empty() && within(installDir, self.path)) {
      log(base::Sprintf(
          "[uninstall] %s runs from inside %s and locks it: one attempt, then the reboot-delete "
          "(no %s wait)",
          self.path, installDir, kRemoveRetryFor));
      // A running executable cannot be deleted on Windows, so waiting would not help. With limit 1
      // the loop goes straight from the first failure to queuing.
      limit = 1;
    }
  }

  // Monotonic time keeps the budget independent of changes to the wall clock.
  const base::MonoTime start = env.clock->Mono();
  for (;;) {
    // Checked after the sleep and right before the next delete, since a new install may have
    // arrived during the wait. The first attempt runs without this check.
    if (out.Attempts > 0 && leaveAlone()) return out;
    ++out.Attempts;
    base::Error err = env.removeAll(installDir);
    if (!err) {
      out.Removed = true;
      log(base::Sprintf("[uninstall] install dir removed on attempt %d: %s", out.Attempts, installDir));
      return out;
    }
    // Logs attempts 1, 12, 24 and so on, which is about one line a minute at 5 s per wait.
    if (out.Attempts == 1 || out.Attempts % 12 == 0) {
      log(base::Sprintf("[uninstall] attempt %d: removal incomplete (%v), retrying every %s for up to %s",
                        out.Attempts, err, kRemoveRetryEvery, kRemoveRetryFor));
    }
    // Both bounds must hold. With instant failures attempt 61 comes at 300 s and ends the loop; if
    // each attempt itself takes 5 s, the time runs out after attempt 31.
    if (out.Attempts < limit && env.clock->Mono() - start < kRemoveRetryFor) {
      env.clock->Sleep(kRemoveRetryEvery);
      continue;
    }
    log(base::Sprintf("[uninstall] could not remove %s after %d attempts (%v)", installDir, out.Attempts,
                      err));
    break;
  }
  // The loop ends without a check after its last attempt, so one is needed before anything is
  // queued.
  if (leaveAlone()) return out;

  if (env.clearStale) {
    // Entries an earlier run queued would count against the cap of the system's
    // list and are replaced by the ones queued now.
    if (base::Error err = env.clearStale()) {
      log(base::Sprintf("[uninstall] warning: clear stale pending deletes: %v (scheduling anyway)", err));
    }
  }
  // The install dir is passed as its own root, which the ownership test accepts. ScheduleTree
  // returns an error only before its first schedule call, so on the error path below nothing new
  // has been queued.
  auto rep = ScheduleTree(installDir, installDir, env.readDir, env.userWritable, env.schedule, env.max,
                          env.treeLogf);
  if (!rep) {
    out.Err = rep.error();
    log(base::Sprintf("[uninstall] reboot-delete NOT scheduled for %s: %v", installDir, rep.error()));
    return out;
  }
  // Stored before the last check, so an outcome with LeftAlone set still tells what had been
  // queued.
  out.Report = *rep;
  const ScheduleReport& r = out.Report;
  // Listing and queuing a large tree takes time, and a new install may have started meanwhile.
  if (leaveAlone()) {
    // The queue would delete the new install at the next start.
    if (env.clearStale) {
      // The same callback that cleared old entries now serves as the undo, as it works on the
      // tree's entries and not on a particular run.
      if (base::Error err = env.clearStale()) {
        log(base::Sprintf("[uninstall] warning: could not undo the %d queued reboot-deletes: %v",
                          r.Files + r.Dirs, err));
      } else {
        log(base::Sprintf("[uninstall] undid the %d reboot-deletes queued for %s", r.Files + r.Dirs,
                          installDir));
      }
    }
    return out;
  }
  log(base::Sprintf(
      "[uninstall] install dir NOT removed: %d files remain on disk; reboot-delete scheduled for %d "
      "paths (%d files, %d directories), %d failed, %d reparse points left alone, %d directories "
      "skipped, truncated=%v",
      r.FilesFound, r.Files + r.Dirs, r.Files, r.Dirs, r.Failed, r.ReparsePoints.size(), r.Skipped.size(),
      r.Truncated));
  return out;
}

void RemoveInstallDirWith(host::FileSystem& fs, const std::string& installDir, const TreeEnv& env) {
  auto log = [&](const std::string& line) {
    if (env.logf) env.logf(line);
  };
  auto st = fs.Stat(installDir);
  // A failed Stat and a plain file at this path both end here, with no removal attempt and nothing
  // queued.
  if (!st || !st->IsDir()) {
    log(base::Sprintf("[uninstall] install dir %s not found -- already removed", installDir));
    return;
  }
  log(base::Sprintf("[uninstall] removing install dir %s", installDir));
  // Every outcome has been logged by the removal itself; nothing here stops the uninstall.
  (void)RemoveInstallTree(installDir, env);
}

bool installSupersededWith(const std::string& installDir, const ServiceProbe& probe,
                           const applylock::LockPrimitive& lock, host::FileSystem& fs,
                           const base::LogFunc& log) {
  const std::string lockPath = applylock::ApplyLockPath(installDir);
  TryLockFunc tryLock;
  // An empty lock must leave tryLock empty, which Superseded reads as taken over. Wrapping it
  // regardless would hide that and throw when called.
  if (lock) tryLock = [&] { return lock(lockPath); };
  return Superseded(
      probe, tryLock, [&] { return fs.Lstat(lockPath).ok(); }, [&] { return fs.Remove(lockPath); }, log);
}

base::Error scheduleTreeDeleteOnRebootWith(const std::function<base::Result<std::string>()>& installDir,
                                           const std::string& path, const TreeOps& ops,
                                           const base::LogFunc& log) {
  auto dir = installDir();
  if (!dir) return dir.error();
  // path may be a sibling of the install dir, such as a staging tree; ScheduleTree checks that it
  // is owned by *dir.
  auto rep = ScheduleTree(*dir, path, ops.readDir, ops.userWritable, ops.schedule, kMaxScheduled, log);
  if (!rep) return rep.error();
  if (log) {
    log(base::Sprintf(
        "[reboot-delete] %s: %d files + %d directories queued, %d failed, %d reparse points left "
        "alone, %d directories skipped, truncated=%v",
        path, rep->Files, rep->Dirs, rep->Failed, rep->ReparsePoints.size(), rep->Skipped.size(),
        rep->Truncated));
  }
  // Success means the walk was allowed and ran. Single paths that failed to queue show up only in
  // the log line above.
  return base::Error::success();
}

}  // namespace deferdel
