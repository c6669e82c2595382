/*
 * Starts the app through explorer.exe or with a copy of the token of the session's explorer.exe,
 * and reports whether that worked. The exported functions at the end bind the system calls, clock
 * and log into a Deps and pass it to the functions ending in With. The two de-elevated launches
 * check that the app exists and then repeat a single attempt through launchretry, while the shell
 * launch is tried once and polls for its result. The token way learns the new PID from the
 * creation call; the shell way has to find the process in snapshots by path and creation time.
 */
#include "launch/launch.h"

#include <system_error>
#include <thread>

#include "base/casefold.h"
#include "base/contain.h"
#include "base/fmt.h"
#include "base/log.h"
#include "base/winpath.h"
#include "launchretry/launchretry.h"

namespace launch {

namespace {

constexpr const char* kExplorer = "explorer.exe";

void logLine(const Deps& d, const std::string& line) {
  if (d.log) d.log(line);
}

base::Error appMissing(System& sys, const std::string& app) {
  if (base::Error err = sys.Stat(app)) return base::Errorf("app not found at %q: %w", app, err);
  return base::Error::success();
}

// The snapshot steps that end a walk before its first entry, as the caller reports them.
base::Error walkStartError(const ProcessList& list) {
  // A failure at WalkStep::Next passes as success here, because the entries read so far are
  // usable. findLaunchedApp reports it only when none of them matches, and
  // findExplorerPIDForLaunch chooses from what was read.
  if (list.failedAt == WalkStep::Snapshot) return base::Errorf("CreateToolhelp32Snapshot: %w", list.err);
  if (list.failedAt == WalkStep::First) return base::Errorf("Process32First: %w", list.err);
  return base::Error::success();
}

// The shell process is only reaped: what it answers says nothing about the app, which
// the observation finds or misses on its own. The waiting task owns the process it
// waits for and refers to nothing else, so it may outlive the launch and the caller.
void reapInBackground(std::unique_ptr<StartedProcess> started) {
  try {
    // An exception that leaves a thread's function ends the whole program, so the wait runs inside
    // base::Contain. A failure goes to the process log because the launch's own Deps may be gone
    // by then.
    std::thread([p = std::shared_ptr<StartedProcess>(std::move(started))] {
      if (base::Error err = base::Contain("shell reaper", [&] { p->Wait(); }))
        base::ProcessLog().Printf("[launch] %v", err);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the handle is simply closed; the shell runs on regardless.
  }
}

// A session that was not asked for or could not be read holds an error and counts as no match.
bool isSessionExplorer(const ExplorerEntry& e, uint32_t mySession) {
  return base::EqualFoldRunes(e.name, kExplorer) && e.session.ok() && *e.session == mySession;
}

bool isConfirmedExplorer(const ExplorerEntry& e, const std::string& expected) {
  return e.imagePath.ok() && base::EqualFoldRunes(*e.imagePath, expected);
}

// The token way: the user's explorer.exe lends a copy of its token to the new process.
base::Error tokenLaunch(const Deps& d, const std::string& app, const char* successLine) {
  // successLine is a format with one %d, filled with the new PID. Each step needs the handle from
  // the one before it, and each error names the call that failed, so a retry's log line shows how
  // far the attempt came.
  auto pid = findExplorerPIDForLaunch(d.sys);
  if (!pid) return base::Errorf("find explorer: %w", pid.error());
  auto explorer = d.sys.Open(*pid);
  if (!explorer) return base::Errorf("OpenProcess(explorer): %w", explorer.error());
  auto token = (*explorer)->OpenToken();
  if (!token) return base::Errorf("OpenProcessToken: %w", token.error());
  auto primary = (*token)->Duplicate();
  if (!primary) return base::Errorf("DuplicateTokenEx: %w", primary.error());
  // A program reads its own path as the first word of its command line: quoted, a path
  // with blanks (Program Files) stays one word.
  auto started = d.sys.StartWithToken(**primary, app, "\"" + app + "\"", base::winpath::Dir(app));
  if (!started) return base::Errorf("CreateProcessWithTokenW: %w", started.error());
  logLine(d, base::Sprintf(successLine, *started));
  return base::Error::success();
}

// Deps refers to the system object and the clock but holds its own log function, so the clock has
// to outlive the launch.
Deps systemDeps(base::Clock& clock, const base::LogFunc& log) { return Deps{SystemCalls(), clock, log}; }

}  // namespace

// Major version 6 (Windows 7 to 8.1) gives true and 10 gives false. An unreadable version arrives
// as 0 and must be excluded explicitly, since it is also below 10.
bool shellLaunchPreferredWith(System& sys) {
  uint32_t major = sys.OSMajorVersion();
  return major != 0 && major < 10;
}

bool isLaunchedApp(const std::string& imagePath, const std::string& app, base::WallTime created,
                   base::WallTime earliest) {
  // The path alone would also match an instance that was running before the launch; the creation
  // time rules that out.
  return base::EqualFoldRunes(base::winpath::Clean(imagePath), base::winpath::Clean(app)) &&
         created >= earliest;
}

// Every failed query means "no match" and not an error, since a process may end between the
// snapshot and the query. Elevation is read only once path and time have matched.
Candidate inspectCandidate(System& sys, uint32_t pid, const std::string& app, base::WallTime earliest) {
  auto process = sys.Open(pid);
  if (!process) return {};
  auto image = (*process)->ImagePath();
  if (!image) return {};
  auto created = (*process)->CreationTime();
  if (!created) return {};
  if (!isLaunchedApp(*image, app, *created, earliest)) return {};
  return Candidate{pid, (*process)->Elevated(), true};
}

base::Result<Found> findLaunchedApp(System& sys, const std::string& app, base::WallTime earliest) {
  ProcessList list = sys.Processes();
  if (base::Error err = walkStartError(list)) return err;
  const std::string name = base::winpath::Base(app);
  for (const ProcessEntry& e : list.entries) {
    // The file name from the snapshot is compared first, so only processes of the same name are
    // opened.
    if (!base::EqualFoldRunes(e.exeFile, name)) continue;
    Candidate c = inspectCandidate(sys, e.pid, app, earliest);
    if (c.matched) return Found{c.pid, c.elevated};
  }
  // An incomplete walk matters only without a match: the app may be among the entries that were
  // not read. Found with pid 0 is the answer of a complete walk without the app.
  if (list.failedAt == WalkStep::Next) return base::Errorf("Process32Next: %w", list.err);
  return Found{};
}

base::Error launchViaShellWith(const Deps& d, const std::string& app) {
  if (base::Error err = appMissing(d.sys, app)) return err;
  auto windows = d.sys.WindowsDir();
  if (!windows) return base::Errorf("windows directory: %w", windows.error());
  const std::string shell = base::winpath::Join(*windows, kExplorer);
  // Taken before the start, so that an app appearing at once still counts. With a request at
  // 12:00:05 the limit is 12:00:04: a process created at 12:00:04.5 is accepted, one from 12:00:03
  // is not.
  const base::WallTime earliest = d.clock.Now() - kCreationMargin;
  auto started = d.sys.Start(shell, app, base::winpath::Dir(app));
  if (!started) return base::Errorf("start %s: %w", shell, started.error());
  reapInBackground(std::move(*started));

  // The deadline uses the monotonic clock, so a change of the system time can't stretch or cut the
  // watch. 15 s at one look every 250 ms makes at most about 60 looks.
  const base::MonoTime deadline = d.clock.Mono() + kShellObservation;
  base::Error last;
  while (d.clock.Mono() < deadline) {
    auto found = findLaunchedApp(d.sys, app, earliest);
    if (found && found->pid != 0) {
      // An elevated app is logged but still counts as success, because it is running and another
      // launch would start it twice.
      if (found->elevated) {
        logLine(
            d,
            base::Sprintf(
                "[launch] app started via shell (PID %d) but reports ELEVATED — the shell itself is elevated",
                found->pid));
      } else {
        logLine(d, base::Sprintf("[launch] app started via shell, de-elevated (PID %d)", found->pid));
      }
      return base::Error::success();
    }
    // A look that completes without a match clears an earlier error, so the final message names a
    // cause only when the last look itself failed.
    last = found ? base::Error::success() : found.error();
    d.clock.Sleep(kShellPoll);
  }
  if (last) return base::Errorf("shell launch not observed within %s: %w", kShellObservation, last);
  return base::Errorf("shell launch not observed within %s", kShellObservation);
}

base::Result<uint32_t> pickExplorer(const std::vector<ExplorerEntry>& entries, uint32_t mySession,
                                    const std::string& expected) {
  const ExplorerEntry* fallback = nullptr;
  for (const ExplorerEntry& e : entries) {
    if (!isSessionExplorer(e, mySession)) continue;
    // Example for session 1: PID 400 with an unreadable path comes first and becomes the fallback,
    // then PID 900 with the expected path is returned. Without 900 the answer is 400.
    if (!fallback) fallback = &e;
    if (isConfirmedExplorer(e, expected)) return e.pid;
  }
  if (fallback) return fallback->pid;
  return base::New("explorer.exe not found in current session");
}

base::Result<uint32_t> findExplorerPIDForLaunch(System& sys) {
  ProcessList list = sys.Processes();
  if (list.failedAt == WalkStep::Snapshot) return walkStartError(list);
  // If its own session can't be read, the search is made in session 0.
  const uint32_t mySession = sys.SessionOf(sys.CurrentPID()).value_or(0);
  auto windows = sys.WindowsDir();
  if (!windows) return base::Errorf("windows directory: %w", windows.error());
  const std::string expected = base::LowerRunes(base::winpath::Join(*windows, kExplorer));
  if (base::Error err = walkStartError(list)) return err;

  // Sessions and image paths are asked for only as far as the choice needs them: an
  // explorer.exe from the Windows directory ends the walk. A failure of the walk past
  // its first entry ends the list like its end does.
  std::vector<ExplorerEntry> seen;
  for (const ProcessEntry& p : list.entries) {
    // The reference is valid only until the next emplace_back, which may move the elements, so it
    // is not kept beyond this round.
    ExplorerEntry& e = seen.emplace_back();
    e.pid = p.pid;
    e.name = p.exeFile;
    if (!base::EqualFoldRunes(e.name, kExplorer)) continue;
    e.session = sys.SessionOf(p.pid);
    if (!isSessionExplorer(e, mySession)) continue;
    auto process = sys.Open(p.pid);
    // A process that can't be opened keeps its error as the image path and stays in the list, so
    // pickExplorer can still use it as the fallback.
    e.imagePath = process ? (*process)->ImagePath() : base::Result<std::string>(process.error());
    if (isConfirmedExplorer(e, expected)) break;
  }
  return pickExplorer(seen, mySession, expected);
}

base::Error launchDeElevatedOnce(const Deps& d, const std::string& app) {
  if (base::Error err = appMissing(d.sys, app)) return err;
  // A failed shell launch is logged and followed by the token launch within the same attempt. An
  // unobserved one has used 15 s by then, which is the whole retry budget, so launchretry makes no
  // second attempt after it.
  if (shellLaunchPreferredWith(d.sys)) {
    base::Error err = launchViaShellWith(d, app);
    if (!err) return err;
    logLine(d, base::Sprintf("[apply-update] shell launch failed (%v) — trying the token launch", err));
  }
  return tokenLaunch(d, app, "[apply-update] app launched de-elevated (PID %d)");
}

base::Error setupLaunchDeElevatedOnce(const Deps& d, const std::string& app) {
  if (base::Error err = appMissing(d.sys, app)) return err;
  return tokenLaunch(d, app, "[install] app launched de-elevated (PID %d)");
}

base::Error launchDeElevatedWith(const Deps& d, const std::string& app) {
  // Checked ahead of the retry so that a missing app is reported at once and not after 15 s. Each
  // attempt checks again, as the file may vanish in between.
  if (base::Error err = appMissing(d.sys, app)) return err;
  return launchretry::Do(d.clock, kRetryBudget, kRetryDelay, d.log,
                         [&] { return launchDeElevatedOnce(d, app); });
}

base::Error setupLaunchDeElevatedWith(const Deps& d, const std::string& app) {
  if (base::Error err = appMissing(d.sys, app)) return err;
  return launchretry::Do(d.clock, kRetryBudget, kRetryDelay, d.log,
                         [&] { return setupLaunchDeElevatedOnce(d, app); });
}

bool ShellLaunchPreferred() { return shellLaunchPreferredWith(SystemCalls()); }

base::Error LaunchViaShell(base::Clock& clock, const std::string& app, const base::LogFunc& log) {
  // The temporary Deps lives until the call returns, which is enough because the detached reaper
  // takes nothing from it.
  return launchViaShellWith(systemDeps(clock, log), app);
}

base::Error LaunchDeElevated(base::Clock& clock, const std::string& app, const base::LogFunc& log) {
  return launchDeElevatedWith(systemDeps(clock, log), app);
}

base::Error SetupLaunchDeElevated(base::Clock& clock, const std::string& app, const base::LogFunc& log) {
  return setupLaunchDeElevatedWith(systemDeps(clock, log), app);
}

}  // namespace launch
