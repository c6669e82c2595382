// Service control through sc.exe, tasklist and the service program's verbs.
#include "servicectl/servicectl.h"

#include <mutex>
#include <utility>

#include "base/casefold.h"
#include "base/fmt.h"
#include "syspaths/knownfolders.h"
#include "syspaths/toolpath.h"
#include "syspaths/trusted.h"

namespace servicectl {

namespace {

// Runs sc.exe, tasklist and the service program, and turns their output and exit codes into
// answers about a service. A tool run is described by toolSpec, started by the runner and folded
// by toolResult into output plus one error; a run prepared ahead joins at toolResult. The crash
// check takes its state from a QueryFunc, which a process-wide replacement can take over, while
// PollServiceRunning asks sc.exe directly. Waiting is done by polling against the clock in Deps.
constexpr const char* kServiceNameVar = "KESTROVA_SERVICE_NAME";
constexpr const char* kServiceNameOverrideVar = "KESV_SERVICE_NAME";

// The value of name in env (names compare without case, as Windows does; the last
// entry wins), or "" when absent.
std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& e : env) {
    // The search starts at 1 because Windows keeps per-drive entries such as "=C:=C:\dir", whose
    // name itself begins with an equals sign.
    size_t eq = e.find('=', 1);
    if (eq == std::string::npos) continue;
    if (base::EqualFoldRunes(std::string_view(e).substr(0, eq), name)) value = e.substr(eq + 1);
  }
  return value;
}

// Guards gQuery, which SetScQuery swaps and ScQuery copies out, so the query itself runs without
// the lock.
std::mutex gQueryMu;
QueryFunc gQuery;

}  // namespace

std::string ServiceNameFrom(bool allowOverride, const std::string& kesvServiceName) {
  if (allowOverride && !kesvServiceName.empty()) return kesvServiceName;
  return kDefaultServiceName;
}

std::string ServiceName() {
  bool allow = syspaths::AllowServiceNameEnv.load();
  // The variable is not even read while the override is refused.
  return ServiceNameFrom(allow, allow ? envValue(ProcessEnvironment(), kServiceNameOverrideVar) : "");
}

std::vector<std::string> buildServiceCmdEnv(const std::vector<std::string>& env, bool allowOverride) {
  std::vector<std::string> out = syspaths::FilterEnv(env, kServiceNameVar);
  if (allowOverride) {
    std::string name = envValue(env, kServiceNameOverrideVar);
    // With the override allowed, KESV_SERVICE_NAME=foo in env gives the child
    // KESTROVA_SERVICE_NAME=foo; an absent or empty value adds nothing.
    if (!name.empty()) out.push_back(std::string(kServiceNameVar) + "=" + name);
  }
  return out;
}

// Returns the function that was set before, so a caller can put it back afterwards. An empty
// function brings back the sc.exe query.
QueryFunc SetScQuery(QueryFunc query) {
  std::lock_guard lock(gQueryMu);
  return std::exchange(gQuery, std::move(query));
}

// The clock is kept as a plain pointer and must outlive every ServiceControl built from the
// result. The override flag is read once here, so a later change reaches ServiceName but not these
// Deps.
Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log) {
  Deps d;
  d.runner = base::SystemRunner();
  d.systemDir = syspaths::SystemDir;
  d.fs = std::move(fs);
  d.clock = &clock;
  d.log = std::move(log);
  d.environment = ProcessEnvironment;
  d.allowServiceNameEnv = syspaths::AllowServiceNameEnv.load();
  return d;
}

ServiceControl::ServiceControl(Deps deps) : d_(std::move(deps)) {}

std::string ServiceControl::ToolPath(const std::string& tool) const {
  return syspaths::ToolPathOrUnavailable(syspaths::SystemToolPath(d_.systemDir, tool), tool);
}

base::ProgramSpec ServiceControl::toolSpec(const std::string& tool, std::vector<std::string> args,
                                           Output output, base::Duration timeout) const {
  base::ProgramSpec spec;
  spec.program = ToolPath(tool);
  spec.args = std::move(args);
  // Zero or a negative timeout asks for the default. The arguments have been moved by now, so they
  // are read from spec.
  if (timeout <= base::Duration::zero()) timeout = DefaultToolTimeout(tool, spec.args);
  spec.timeout = timeout;
  switch (output) {
    case Output::Discard:
      spec.capture = base::Capture::None;
      break;
    case Output::Stdout:
      spec.capture = base::Capture::Stdout;
      break;
    // Log and Combined capture the same streams; they differ in toolResult, which writes the
    // output to the log for Log.
    case Output::Log:
    case Output::Combined:
      spec.capture = base::Capture::Both;
      break;
  }
  return spec;
}

ToolOutput ServiceControl::RunTool(const base::Context& ctx, const std::string& tool,
                                   std::vector<std::string> args, Output output, base::Duration timeout) {
  base::ProgramSpec spec = toolSpec(tool, std::move(args), output, timeout);
  return toolResult(ctx, spec, tool, output, d_.runner->Run(ctx, spec));
}

// Shared by fresh and prepared runs. When the runner itself failed there is no output; otherwise
// the output is kept even if err is set.
ToolOutput ServiceControl::toolResult(const base::Context& ctx, const base::ProgramSpec& spec,
                                      const std::string& tool, Output output,
                                      base::Result<base::ProgramResult> r) {
  ToolOutput out;
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.output = std::move(r->output);
  // Logged before the outcome is judged, so the output of a failed or killed tool reaches the log
  // too.
  if (output == Output::Log) base::LogLines(d_.log, out.output);
  if (r->timedOut) {
    // Said where it happens: a caller that ignores the run's error (sc stop) would
    // otherwise leave no trace of a hung tool.
    if (d_.log)
      d_.log(base::Sprintf("[service-control] %s %s timed out after %v -- killed at its deadline", tool,
                           spec.args.empty() ? std::string() : spec.args[0], spec.timeout));
    out.err = base::Errorf("killed at the deadline: %w", base::ErrDeadlineExceeded);
  } else if (r->cancelled) {
    out.err = base::Errorf("killed: %w", ctx.Cause() ? ctx.Cause() : base::ErrCanceled);
  } else if (r->exitCode != 0) {
    // Tested after the timeout and the cancel, so an ExitCodeError stands for a tool that ended by
    // itself. ClassifyScQuery relies on that when it reads 1060 as not installed.
    out.err = base::Make<ExitCodeError>(r->exitCode);
  }
  return out;
}

base::Duration DefaultToolTimeout(const std::string& tool, const std::vector<std::string>& args) {
  if (tool == kTasklistTool) return kTasklistTimeout;
  // The read-only sc verbs get the query limit: {"query", name} gets kToolQueryTimeout, {"stop",
  // name} gets kToolVerbTimeout.
  if (tool == kScTool && !args.empty() &&
      (args[0] == "query" || args[0] == "queryex" || args[0] == "qfailure"))
    return kToolQueryTimeout;
  return kToolVerbTimeout;
}

ToolOutput ServiceControl::ExecScQuery(const std::string& name) {
  return RunScQuery(base::Context::Background(), name);
}

ToolOutput ServiceControl::RunScQuery(const base::Context& ctx, const std::string& name) {
  return RunTool(ctx, kScTool, {"query", name}, Output::Stdout);
}

// Two limits apply, the context's kProbeScQueryTimeout and the run's own timeout from toolSpec,
// and the earlier one ends the run.
ToolOutput ServiceControl::ProbeScQuery(const std::string& name) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(*d_.clock, kProbeScQueryTimeout);
  ToolOutput out = RunScQuery(ctx, name);
  cancel(base::Error());
  return out;
}

// A replacement set by SetScQuery wins, and first is then left unused. The functions built here
// capture this, so they must not outlive the ServiceControl.
QueryFunc ServiceControl::ScQuery(std::shared_ptr<base::PreparedRun> first) {
  {
    std::lock_guard lock(gQueryMu);
    if (gQuery) return gQuery;
  }
  if (!first) return [this](const std::string& name) { return ExecScQuery(name); };
  return [this, first = std::move(first)](const std::string& name) mutable {
    if (!first) return ExecScQuery(name);
    // The first call takes the prepared run and leaves first null, so later calls start fresh
    // ones. The prepared run already has its arguments; name only describes it to toolResult, so
    // both must mean the same service.
    std::shared_ptr<base::PreparedRun> run = std::exchange(first, nullptr);
    const auto ctx = base::Context::Background();
    return toolResult(ctx, toolSpec(kScTool, {"query", name}, Output::Stdout, {}), kScTool, Output::Stdout,
                      run->Run(ctx));
  };
}

Classified ServiceControl::queryState(const QueryFunc& query, const std::string& name, ToolOutput* out) {
  ToolOutput o = query(name);
  Classified c = ClassifyScQuery(o.output, o.err);
  // Moved out after the classification, which reads o.output through a view.
  if (out) *out = std::move(o);
  return c;
}

bool ServiceControl::WaitServiceStopped(const QueryFunc& query, const std::string& name,
                                        base::Duration timeout, base::Duration interval) {
  base::MonoTime deadline = d_.clock->Mono() + timeout;
  Classified last;
  for (;;) {
    // The query comes before the deadline test, so even a zero timeout asks once. With a timeout
    // of 10 s, an interval of 3 s and instant queries, it asks at 0, 3, 6, 9 and 12 s and then
    // gives up.
    last = queryState(query, name);
    if (last.state == ScState::Stopped || last.state == ScState::Absent) return true;
    if (d_.clock->Mono() >= deadline) break;
    d_.clock->Sleep(interval);
  }
  // An Unknown answer is polled again like an Active one; the last answer alone decides whether
  // this is logged.
  if (last.state == ScState::Unknown) {
    d_.log(base::Sprintf("[sc query] state of %q still unknown after %s, not treating it as stopped: %v",
                         name, timeout, last.err));
  }
  return false;
}

bool ServiceControl::PollServiceRunning(const std::string& name, base::Duration timeout) {
  base::MonoTime deadline = d_.clock->Mono() + timeout;
  for (;;) {
    ToolOutput out = ExecScQuery(name);
    // A plain substring test, unlike ClassifyScQuery: RUNNING anywhere counts.
    if (!out.err && out.output.find("RUNNING") != std::string::npos) return true;
    if (d_.clock->Mono() >= deadline) return false;
    d_.clock->Sleep(kPollInterval);
  }
}

// A zero timeout puts the deadline at the current time, so this is a single query without a sleep.
bool ServiceControl::IsServiceRunning(const std::string& name) { return PollServiceRunning(name, {}); }

void ServiceControl::StartNamedService(const std::string& name) {
  ToolOutput out = RunTool(base::Context::Background(), kScTool, {"start", name}, Output::Log);
  // The caller gets no result; a failed start shows in the log alone.
  if (out.err) {
    d_.log(base::Sprintf("[apply-update] warning: sc start %q failed: %v (service may need manual start)",
                         name, out.err));
  }
}

// Prepares both runs without starting them. The specs must match those StopService and ScQuery
// build again later, since toolResult takes the command and deadline it logs from the rebuilt one.
PreparedStop ServiceControl::PrepareStop(const std::string& name) {
  PreparedStop p;
  p.stop = d_.runner->Prepare(toolSpec(kScTool, {"stop", name}, Output::Log, {}));
  p.query = d_.runner->Prepare(toolSpec(kScTool, {"query", name}, Output::Stdout, {}));
  return p;
}

// True means sc stop itself reported the service stopped. False covers both a failed command and a
// service still stopping, so the caller has to query on to tell them apart.
bool ServiceControl::StopService(const std::string& name, PreparedStop* prepared) {
  const auto ctx = base::Context::Background();
  ToolOutput out;
  if (prepared && prepared->stop) {
    // Taking the run out of prepared makes a second call with the same object start a fresh one.
    std::unique_ptr<base::PreparedRun> run = std::move(prepared->stop);
    out = toolResult(ctx, toolSpec(kScTool, {"stop", name}, Output::Log, {}), kScTool, Output::Log,
                     run->Run(ctx));
  } else {
    out = RunTool(ctx, kScTool, {"stop", name}, Output::Log);
  }
  if (out.err) return false;
  // sc stop prints the state it left the service in; a service that stopped at once
  // reads STOPPED there (most read STOP_PENDING and are waited for).
  for (size_t pos = 0; pos < out.output.size();) {
    size_t nl = out.output.find('\n', pos);
    std::string_view line(out.output.data() + pos, (nl == std::string::npos ? out.output.size() : nl) - pos);
    // "STATE : 1  STOPPED" passes all three tests; "STATE : 3  STOP_PENDING" fails the last two.
    if (line.find("STATE") != std::string_view::npos && line.find(": 1 ") != std::string_view::npos &&
        line.find("STOPPED") != std::string_view::npos)
      return true;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return false;
}

base::Error ServiceControl::RunServiceVerb(const std::string& exePath, const std::string& verb) {
  // Checked ahead of the run so that a wrong path is reported as such and not as a failed start.
  if (auto st = d_.fs->Stat(exePath); !st)
    return base::Errorf("kestrovad not found at %q: %w", exePath, st.error());
  base::ProgramSpec spec;
  spec.program = exePath;
  spec.args = {verb};
  spec.env = buildServiceCmdEnv(d_.environment ? d_.environment() : std::vector<std::string>{},
                                d_.allowServiceNameEnv);
  spec.timeout = kServiceVerbTimeout;
  spec.capture = base::Capture::Both;
  auto r = d_.runner->Run(base::Context::Background(), spec);
  if (!r) return base::Errorf("run %q %s: %w", exePath, verb, r.error());
  // Logged before the result is judged, so what the service program printed is kept when the verb
  // fails.
  base::LogLines(d_.log, r->output);
  // A run ended by its deadline says so: "exited with code 1" would blame the service.
  if (r->timedOut)
    return base::Errorf("%q %s timed out after %v: %w", exePath, verb, kServiceVerbTimeout,
                        base::ErrDeadlineExceeded);
  if (r->cancelled || r->exitCode != 0) {
    return base::Errorf("%q %s exited with code %d", exePath, verb, r->exitCode);
  }
  return base::Error::success();
}

void ServiceControl::ClearRecoveryActions(const std::string& name) {
  // sc.exe takes "reset=" and "actions=" as arguments of their own, with each value in the next
  // one, so they must not be joined.
  ToolOutput out = RunTool(base::Context::Background(), kScTool,
                           {"failure", name, "reset=", "0", "actions=", ""}, Output::Log);
  if (out.err) {
    d_.log(base::Sprintf("[apply-update] warning: could not clear the recovery actions of %q: %v", name,
                         out.err));
  }
}

void ServiceControl::RearmRecoveryActions(const std::string& name) {
  // Restarts after 5, 5 and 30 seconds (the delays are in milliseconds), with the failure count
  // reset after 86400 seconds, one day. The failureflag command extends the actions to a service
  // that stops with an error code without crashing.
  const std::vector<std::vector<std::string>> commands = {
      {"failure", name, "reset=", "86400", "actions=", "restart/5000/restart/5000/restart/30000"},
      {"failureflag", name, "1"},
  };
  for (const auto& args : commands) {
    ToolOutput out = RunTool(base::Context::Background(), kScTool, args, Output::Log);
    if (out.err) {
      d_.log(base::Sprintf("[apply-update] warning: could not re-arm the recovery actions of %q: %v", name,
                           out.err));
      // A failure of the first command skips the second.
      return;
    }
  }
}

// Meant to follow a stop: true lets the caller go on, false means the state could not be read or a
// restarted service would not stop. One loop serves two phases, watching for a restart until
// watchDeadline and, once one is seen, stopping it until stopDeadline.
bool ServiceControl::SettleAfterCrash(const std::string& name) {
  QueryFunc query = ScQuery();
  ToolOutput first;
  Classified c = queryState(query, name, &first);
  if (c.state == ScState::Unknown) {
    d_.log(base::Sprintf(
        "[apply-update] could not read the state of %q after the stop: %v — not treating it as gone", name,
        c.err));
    return false;
  }
  // State and exit code come from the same query output, so they describe the same moment.
  if (c.state == ScState::Absent || !exitedWithFailure(first.output)) return true;

  d_.log(
      base::Sprintf("[apply-update] service %q last exited with a failure code — watching for a restart the "
                    "SCM already scheduled",
                    name));
  base::MonoTime watchDeadline = d_.clock->Mono() + kRestartWatch;
  bool restartSeen = false;
  base::MonoTime stopDeadline{};
  for (;;) {
    base::MonoTime now = d_.clock->Mono();
    // No restart within the watch counts as settled. Once one was seen this deadline no longer
    // applies and stopDeadline takes over.
    if (!restartSeen && now >= watchDeadline) return true;
    if (restartSeen && now >= stopDeadline) {
      d_.log(base::Sprintf("[apply-update] the restarted %q would not stop within %s", name,
                           kRestartStopWindow));
      return false;
    }
    d_.clock->Sleep(kPollInterval);
    c = queryState(query, name);
    switch (c.state) {
      case ScState::Absent:
        return true;
      case ScState::Unknown:
        d_.log(
            base::Sprintf("[apply-update] could not read the state of %q while watching for a restart: %v — "
                          "not treating it as gone",
                          name, c.err));
        return false;
      case ScState::Active:
        if (!restartSeen) {
          d_.log(
              base::Sprintf("[apply-update] the SCM restarted %q during the swap — stopping it again", name));
          restartSeen = true;
          // Set on the first Active answer and not moved by later ones, so a service that keeps
          // running can't extend the wait.
          stopDeadline = d_.clock->Mono() + kRestartStopWindow;
        }
        // Cleared before the stop, so that the SCM has no restart left to schedule if the service
        // fails while stopping. Both commands are repeated at each Active poll, because a service
        // still starting can refuse a stop.
        ClearRecoveryActions(name);
        // The error is dropped because the next poll shows whether the stop worked.
        RunTool(base::Context::Background(), kScTool, {"stop", name}, Output::Discard).err.ignore();
        break;
      case ScState::Stopped:
        if (restartSeen) {
          ClearRecoveryActions(name);
          return true;
        }
        // Stopped before any restart proves nothing yet, as the scheduled one may still come, so
        // the watch goes on.
        break;
    }
  }
}

std::optional<uint32_t> ServiceControl::GetSwapServicePID(const std::string& name) {
  ToolOutput out = RunTool(base::Context::Background(), kScTool, {"queryex", name}, Output::Stdout);
  // A failed query and a stopped service, whose PID reads 0, both give nullopt.
  if (out.err) return std::nullopt;
  return parseSwapServicePID(out.output);
}

// Windows reuses process numbers, so the number alone doesn't identify the service program.
bool ServiceControl::VerifyPIDIsKestrovad(uint32_t pid) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(*d_.clock, kTasklistTimeout);
  ToolOutput out = RunTool(ctx, kTasklistTool,
                           {"/FI", base::Sprintf("PID eq %d", pid), "/FI",
                            std::string("IMAGENAME eq ") + kServiceExe, "/FO", "CSV", "/NH"},
                           Output::Stdout);
  cancel(base::Error());
  if (out.err) return false;
  // The output is checked as well because tasklist also exits with 0 when no process matches its
  // filters.
  return parseTasklistMatchSwap(out.output, kServiceExe);
}

}  // namespace servicectl
