// Starting the product's app as the signed-in user from the elevated Setup: through the
// user's shell (explorer.exe asked to open the app), or with a copy of the token of the
// user's own explorer.exe. Both ways verify what they started.
//
// Two sets of entry points differ only where noted: the post-swap steps' set
// (LaunchDeElevated: the shell way first on releases before Windows 10) and the Setup
// pipeline's set (SetupLaunchDeElevated: the token way only; the pipeline tries
// LaunchViaShell itself when ShellLaunchPreferred says so).
//
//   if (launch::ShellLaunchPreferred() && !launch::LaunchViaShell(clock, app, log)) return;
//   if (base::Error err = launch::SetupLaunchDeElevated(clock, app, log)) log("...", err);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace launch {

// ---- Production entry points (system calls; the caller's clock for the waits and
// retries; an empty log discards) ----

// Whether the running Windows is older than 10 (RtlGetVersion's major version below
// 10), where the shell way is the better launch. False when the version cannot be read
// and on Linux.
bool ShellLaunchPreferred();

// Asks the user's shell to open app and watches for up to 15 s for the app's process.
base::Error LaunchViaShell(base::Clock& clock, const std::string& app, const base::LogFunc& log);

// The post-swap steps' launch: retries launchDeElevatedOnce for up to 15 s, one second
// apart. "app not found at %q: %w" without a retry when app does not exist.
base::Error LaunchDeElevated(base::Clock& clock, const std::string& app, const base::LogFunc& log);

// The Setup pipeline's twin: the same retry around setupLaunchDeElevatedOnce (the
// token way only).
base::Error SetupLaunchDeElevated(base::Clock& clock, const std::string& app, const base::LogFunc& log);

// ---- The seam to the running system ----

// One process of a toolhelp snapshot.
struct ProcessEntry {
  uint32_t pid = 0;
  std::string exeFile;  // the executable's file name, as the snapshot lists it
};

// Which call of the snapshot walk failed.
enum class WalkStep { None, Snapshot, First, Next };

// A snapshot walked to its end: the entries in order up to a failed step, and that
// step with its system error. The end of the list (ERROR_NO_MORE_FILES) is no failure.
struct ProcessList {
  std::vector<ProcessEntry> entries;
  WalkStep failedAt = WalkStep::None;
  base::Error err;
};

// A primary token duplicated from the user's explorer.exe, ready to start a process.
class Token {
 public:
  virtual ~Token() = default;
};

// An access token opened with TOKEN_DUPLICATE and TOKEN_QUERY.
class ProcessToken {
 public:
  virtual ~ProcessToken() = default;
  // DuplicateTokenEx: TOKEN_ALL_ACCESS, no security attributes, SecurityIdentification,
  // TokenPrimary.
  virtual base::Result<std::unique_ptr<Token>> Duplicate() = 0;
};

// A process opened with PROCESS_QUERY_LIMITED_INFORMATION.
class Process {
 public:
  virtual ~Process() = default;
  virtual base::Result<std::string> ImagePath() = 0;        // QueryFullProcessImageNameW
  virtual base::Result<base::WallTime> CreationTime() = 0;  // GetProcessTimes
  // The token's elevation flag (TOKEN_QUERY); false when it cannot be opened or read.
  virtual bool Elevated() = 0;
  virtual base::Result<std::unique_ptr<ProcessToken>> OpenToken() = 0;  // OpenProcessToken
};

// A process this program started; Wait blocks until it has ended.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  virtual void Wait() = 0;
};

// The system calls the launch makes. Errors are the system's own (base::SysError);
// the launch logic adds the texts that name the call.
class System {
 public:
  virtual ~System() = default;
  // Whether path exists (the error of the attribute query when not).
  virtual base::Error Stat(const std::string& path) = 0;
  // RtlGetVersion's major version; 0 when it cannot be read.
  virtual uint32_t OSMajorVersion() = 0;
  virtual base::Result<std::string> WindowsDir() = 0;          // GetWindowsDirectoryW
  virtual ProcessList Processes() = 0;                         // toolhelp snapshot
  virtual base::Result<uint32_t> SessionOf(uint32_t pid) = 0;  // ProcessIdToSessionId
  virtual uint32_t CurrentPID() = 0;
  virtual base::Result<std::unique_ptr<Process>> Open(uint32_t pid) = 0;
  // Starts exe with one argument (quoted), in dir, with default start settings.
  virtual base::Result<std::unique_ptr<StartedProcess>> Start(const std::string& exe, const std::string& arg,
                                                              const std::string& dir) = 0;
  // CreateProcessWithTokenW: logon flags 0, app as the application name, commandLine,
  // creation flags 0, the user's default environment, dir as the current directory, a
  // zeroed start-up record with its size set. The new process's handles are closed;
  // its number is returned.
  virtual base::Result<uint32_t> StartWithToken(Token& token, const std::string& app,
                                                const std::string& commandLine, const std::string& dir) = 0;
};

// The running system's calls (on Linux every call fails: there is no Windows session).
System& SystemCalls();

// ---- The launch logic over the seam (the entry points above bind it to SystemCalls,
// base::SystemClock and the logger) ----

struct Deps {
  System& sys;
  base::Clock& clock;
  base::LogFunc log;  // may be empty
};

// How long the shell way is watched, how often, and how much older than the request a
// process may be and still count as the one the shell started (process creation
// times and the clock are not read at the same instant).
inline constexpr base::Duration kShellObservation = std::chrono::seconds(15);
inline constexpr base::Duration kShellPoll = std::chrono::milliseconds(250);
inline constexpr base::Duration kCreationMargin = std::chrono::seconds(1);
// The token launch's retry budget and the pause between attempts.
inline constexpr base::Duration kRetryBudget = std::chrono::seconds(15);
inline constexpr base::Duration kRetryDelay = std::chrono::seconds(1);

bool shellLaunchPreferredWith(System& sys);
base::Error launchViaShellWith(const Deps& d, const std::string& app);

// A process that matches the app: its number (0 when none matches yet) and whether it
// runs elevated.
struct Found {
  uint32_t pid = 0;
  bool elevated = false;
};
base::Result<Found> findLaunchedApp(System& sys, const std::string& app, base::WallTime earliest);

struct Candidate {
  uint32_t pid = 0;
  bool elevated = false;
  bool matched = false;
};
Candidate inspectCandidate(System& sys, uint32_t pid, const std::string& app, base::WallTime earliest);

// Whether a process with this image path and creation time is the launched app: the
// cleaned paths are equal ignoring case, and it was not created before earliest.
bool isLaunchedApp(const std::string& imagePath, const std::string& app, base::WallTime created,
                   base::WallTime earliest);

// What the explorer search knows of one snapshot entry. Session and image path are
// only asked for where the choice needs them; an entry left unasked holds an error.
struct ExplorerEntry {
  uint32_t pid = 0;
  std::string name;
  base::Result<uint32_t> session = base::New("not queried");
  base::Result<std::string> imagePath = base::New("not queried");
};

// The user's shell among entries: an explorer.exe of mySession whose image path is
// expected (ignoring case) wins; otherwise the first explorer.exe of mySession;
// otherwise "explorer.exe not found in current session".
base::Result<uint32_t> pickExplorer(const std::vector<ExplorerEntry>& entries, uint32_t mySession,
                                    const std::string& expected);

// The explorer.exe of Setup's own session whose token the app is started with.
base::Result<uint32_t> findExplorerPIDForLaunch(System& sys);

// One launch attempt of the post-swap steps (the shell way first when preferred, then
// the token way; lines prefixed "[apply-update]") and of the Setup pipeline (the token
// way only; "[install] app launched de-elevated (PID %d)").
base::Error launchDeElevatedOnce(const Deps& d, const std::string& app);
base::Error setupLaunchDeElevatedOnce(const Deps& d, const std::string& app);

// The retried launches over d.
base::Error launchDeElevatedWith(const Deps& d, const std::string& app);
base::Error setupLaunchDeElevatedWith(const Deps& d, const std::string& app);

}  // namespace launch
