// Control of the product's Windows service through the system's own tools (sc.exe,
// tasklist, taskkill) and the service program's verbs; the service control manager is
// never opened directly. Every tool starts by absolute path from the trusted system
// directory through base::ProgramRunner, which gives each start a hidden console
// (CREATE_NO_WINDOW and SW_HIDE); when that directory cannot be resolved the tool is
// started from "\\?\unavailable-system-directory\<tool>", so the start fails instead of
// searching elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "host/fs.h"
#include "servicectl/scoutput.h"
#include "syspaths/installdir.h"

namespace servicectl {

inline constexpr const char* kDefaultServiceName = "Kestrova Service";
inline constexpr const char* kServiceExe = "kestrovad.exe";

// Tool names as SystemToolPath takes them. Each carries its extension: a full path given
// to CreateProcessW is taken as it is, with no ".exe" assumed.
inline constexpr const char* kScTool = "sc.exe";
inline constexpr const char* kTasklistTool = "tasklist.exe";
inline constexpr const char* kTaskkillTool = "taskkill.exe";

inline constexpr base::Duration kProbeScQueryTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kServiceVerbTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kTasklistTimeout = std::chrono::seconds(15);
// Every tool run has a deadline: a hung sc.exe (a wedged control manager) must not hang
// Setup with the service down. Queries answer at once when anything answers; verbs may
// wait on the service itself.
inline constexpr base::Duration kToolQueryTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kToolVerbTimeout = std::chrono::seconds(60);
// After a crash: how long to watch for a restart the control manager scheduled, and how
// long a restarted service gets to stop again from the first sight of the restart.
inline constexpr base::Duration kRestartWatch = std::chrono::seconds(35);
inline constexpr base::Duration kRestartStopWindow = std::chrono::seconds(20);
// The poll interval of every service-state wait.
inline constexpr base::Duration kPollInterval = std::chrono::milliseconds(500);

// The service name: the value of KESV_SERVICE_NAME when allowOverride is on and the
// value is not empty, else "Kestrova Service". Setup turns the override off at entry.
std::string ServiceNameFrom(bool allowOverride, const std::string& kesvServiceName);
// The same over syspaths::AllowServiceNameEnv and the process environment.
std::string ServiceName();

// Setup's environment for a service verb: env without any KESTROVA_SERVICE_NAME entry
// (any letter case), plus "KESTROVA_SERVICE_NAME=<value of KESV_SERVICE_NAME in env>"
// when allowOverride is on and that value is not empty. With the override off (always,
// in Setup) the service program works on its default name.
std::vector<std::string> buildServiceCmdEnv(const std::vector<std::string>& env, bool allowOverride);

// The running process's environment as KEY=value entries.
std::vector<std::string> ProcessEnvironment();

// What one tool run gave: its captured output and how the run went. err is the
// runner's start failure, "killed at the deadline: %w" (wrapping
// base::ErrDeadlineExceeded) or "killed: %w" (the context's cause), or an ExitCodeError
// for a non-zero exit code; success otherwise.
struct ToolOutput {
  std::string output;
  base::Error err;
};

// Where a tool's output goes.
enum class Output {
  Discard,   // nowhere
  Log,       // both streams, each non-blank line into the log (and returned)
  Stdout,    // standard output captured, standard error discarded
  Combined,  // both streams captured in arrival order
};

// A query of the service's state by name (`sc query <name>` in production).
using QueryFunc = std::function<ToolOutput(const std::string& name)>;

// The deadline of a tool run that names none: sc's queries (query, queryex, qfailure) and
// tasklist kTaskkillTimeout/kToolQueryTimeout, every other run kToolVerbTimeout.
base::Duration DefaultToolTimeout(const std::string& tool, const std::vector<std::string>& args);

// The process-wide query of the stop sequence and SettleAfterCrash. Empty (the
// default) means each ServiceControl's own ExecScQuery. Set it before a swap starts and
// not while one runs; returns the one it replaces.
QueryFunc SetScQuery(QueryFunc query);

// `sc stop <name>` and the first `sc query <name>` of the wait that follows it, made
// ready before the stop (base::PreparedRun): the service is down from the stop on, and
// these two program starts are then already paid. Each runs only when its turn comes;
// one that is not needed (the stop's answer already reads STOPPED, or the swap ends
// before the stop) ends unrun when this is dropped.
struct PreparedStop {
  std::unique_ptr<base::PreparedRun> stop;
  std::shared_ptr<base::PreparedRun> query;
};

// What ServiceControl reaches the system through.
struct Deps {
  std::shared_ptr<base::ProgramRunner> runner;
  syspaths::PathSource systemDir;        // where sc.exe, tasklist.exe, taskkill.exe live
  std::shared_ptr<host::FileSystem> fs;  // sees whether the service program exists
  base::Clock* clock = nullptr;          // waits and deadlines
  base::LogFunc log;
  // Setup's environment and whether KESV_SERVICE_NAME may reach the service's verbs.
  std::function<std::vector<std::string>()> environment;
  bool allowServiceNameEnv = false;
};

// The production dependencies over the machine's file system and clock: the system
// runner, GetSystemDirectoryW, log, the process environment and the current value of
// syspaths::AllowServiceNameEnv.
Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log);

// Service control over one set of dependencies. Every operation blocks the calling task
// for its tool runs and waits and starts no task of its own.
//
//   servicectl::ServiceControl sc(servicectl::ProductionDeps(fs, clock, base::LogTo(base::ProcessLog())));
//   sc.StartNamedService(servicectl::ServiceName());
//   if (!sc.PollServiceRunning(name, 30s)) ...
class ServiceControl {
 public:
  explicit ServiceControl(Deps deps);

  // The absolute path of a system tool, or the unavailable-directory path.
  std::string ToolPath(const std::string& tool) const;
  // Runs a system tool with args, killed when ctx ends or timeout passes. A zero timeout
  // selects the tool's own deadline (DefaultToolTimeout); no run is ever without one. A
  // run ended by its deadline fails with "killed at the deadline" (ErrDeadlineExceeded in
  // its chain), never with an exit code.
  ToolOutput RunTool(const base::Context& ctx, const std::string& tool, std::vector<std::string> args,
                     Output output, base::Duration timeout = base::Duration(0));

  // `sc query <name>`: standard output and the run's error. RunScQuery is killed when
  // ctx ends; ProbeScQuery gives it 20 s.
  ToolOutput ExecScQuery(const std::string& name);
  ToolOutput RunScQuery(const base::Context& ctx, const std::string& name);
  ToolOutput ProbeScQuery(const std::string& name);
  // The process-wide query if one is set, else this control's ExecScQuery (valid while
  // this control lives). Given a prepared query, the default one runs it as its first
  // query; a process-wide query set meanwhile replaces it, and it ends unrun.
  QueryFunc ScQuery(std::shared_ptr<base::PreparedRun> first = nullptr);

  // Queries until the service reads STOPPED or absent (true) or timeout has passed
  // (false), sleeping interval between queries; always queries at least once. An
  // unknown state never counts as stopped; when the last one was unknown it logs
  // "[sc query] state of %q still unknown after %s, not treating it as stopped: %v".
  bool WaitServiceStopped(const QueryFunc& query, const std::string& name, base::Duration timeout,
                          base::Duration interval);
  // Whether `sc query <name>` runs cleanly and its output mentions RUNNING anywhere,
  // asking every 500 ms until timeout has passed. IsServiceRunning asks once.
  bool PollServiceRunning(const std::string& name, base::Duration timeout);
  bool IsServiceRunning(const std::string& name);
  // `sc start <name>` (StartService by its usual name, which windows.h takes for a
  // macro), output into the log; a failure only logs
  // "[apply-update] warning: sc start %q failed: %v (service may need manual start)".
  void StartNamedService(const std::string& name);
  // `sc stop <name>`, output into the log; whether its own answer already reads STOPPED
  // (state 1), so that a caller need not start another query to learn it. With prepared
  // (from PrepareStop for the same name), its stop is the run.
  bool StopService(const std::string& name, PreparedStop* prepared = nullptr);
  // The stop of name and its first query, made ready now to run later.
  PreparedStop PrepareStop(const std::string& name);
  // Runs the service program with verb as its only argument: 60 s deadline, output into
  // the log, environment from buildServiceCmdEnv. Failures: "kestrovad not found at %q:
  // %w", "run %q %s: %w", "%q %s timed out after 1m0s: %w" (ErrDeadlineExceeded),
  // "%q %s exited with code %d".
  base::Error RunServiceVerb(const std::string& exePath, const std::string& verb);

  // `sc failure <name> reset= 0 actions= ""`: while cleared, the control manager does not
  // restart the service when its process ends. A failure logs
  // "[apply-update] warning: could not clear the recovery actions of %q: %v".
  void ClearRecoveryActions(const std::string& name);
  // `sc failure <name> reset= 86400 actions= restart/5000/restart/5000/restart/30000`, then
  // `sc failureflag <name> 1`; the first failure logs
  // "[apply-update] warning: could not re-arm the recovery actions of %q: %v" and stops.
  void RearmRecoveryActions(const std::string& name);
  // After a stop that looked successful for a service with restart actions: whether the
  // service has come to rest. A last exit with a failure code starts a 35 s watch for a
  // restart the control manager already scheduled; a restarted service is stopped again
  // (recovery actions cleared, `sc stop` every 500 ms) and gets 20 s from the first
  // sight of the restart. Reads the state through ScQuery().
  bool SettleAfterCrash(const std::string& name);

  // The service's process number from `sc queryex <name>`; nullopt when the run fails or
  // no PID line has a non-zero number.
  std::optional<uint32_t> GetSwapServicePID(const std::string& name);
  // Whether tasklist (15 s deadline) lists pid with the image name kestrovad.exe.
  bool VerifyPIDIsKestrovad(uint32_t pid);

 private:
  Classified queryState(const QueryFunc& query, const std::string& name, ToolOutput* out = nullptr);
  base::ProgramSpec toolSpec(const std::string& tool, std::vector<std::string> args, Output output,
                             base::Duration timeout) const;
  ToolOutput toolResult(const base::Context& ctx, const base::ProgramSpec& spec, const std::string& tool,
                        Output output, base::Result<base::ProgramResult> r);
  Deps d_;
};

}  // namespace servicectl
