// The program runner: every external program (system tools, the service's verbs,
// the .NET redistributable) starts through this one interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

enum class Capture {
  None,    // output discarded
  Stdout,  // standard output captured, standard error discarded
  Stderr,
  Both,  // both streams into one buffer, in arrival order
};

// What to start. The program is an absolute path; nothing is ever looked up through
// the search path.
struct ProgramSpec {
  std::string program{};            // absolute path (C:\... on Windows, /... on Linux)
  std::vector<std::string> args{};  // arguments after the program name
  // The child's environment as KEY=value entries, replacing ours; absent means inherit
  // ours. A later entry for the same name wins (names compare without case on Windows).
  std::optional<std::vector<std::string>> env{};
  std::string dir{};    // working directory; empty means ours
  Duration timeout{0};  // kill after this long (real time); zero means no deadline
  Capture capture = Capture::None;
  size_t captureCap = 64 * 1024;  // bytes kept; the rest is read and dropped
  // After the process ends (or is killed) its output pipe is drained for at most
  // this long, so a grandchild holding the pipe cannot stall the caller.
  Duration drainLimit = std::chrono::seconds(2);
  // Windows: the program is meant to run on after this process ends (the app launched
  // for the user, a service started through the service manager). Otherwise the child
  // and everything it starts end when this process ends, however it ends, so a probe
  // left running by a killed Setup does not live on. The .NET redistributable is not
  // one of these: its run is tied to the install (a deadline kills it anyway), and an
  // orphaned one would hold the installer service against the next Setup.
  bool outlive = false;
};

// How a run ended. Run never returns a result with started=false: a program that could
// not start is an error instead.
struct ProgramResult {
  bool started = false;
  bool timedOut = false;   // spec.timeout or the context's deadline passed; the tree was killed
  bool cancelled = false;  // the context was cancelled; the tree was killed
  // The exit code: on Windows the full 32-bit value (0xC0000005 reads negative), 1 after a
  // kill; on Linux the status, or 128 plus the signal (137 after a kill).
  int exitCode = -1;
  std::string output{};    // captured bytes, at most captureCap
  bool truncated = false;  // more output than captureCap arrived
};

// "program path %q is not absolute"
Error ErrNotAbsolute(const std::string& program);

// Runs programs. Run returns an error only when the program could not be started
// ("start <program>: <system error>", the system error reachable through the chain), when
// the program path is not absolute (ErrNotAbsolute) or when the context has already ended
// (its error wrapped; nothing is started then). A non-zero exit code is not an error here.
//
// The child's standard input is the null device, streams that are not captured go to the
// null device too, and it inherits no other handle or descriptor of ours. A deadline or a
// cancel kills the child's whole tree (a job object on Windows, the process group on
// Linux); descendants the child leaves running after a normal exit are not touched until
// this process ends, and only the drain limit bounds how long they can keep the output
// pipe open. On Windows the job also ends the tree when this process ends (kill on job
// close) unless spec.outlive; where this process sits in a job that neither lets children
// break away nor nests (Windows 7), the child runs without a job of its own and the
// process log says so. Every start has a hidden console (CREATE_NO_WINDOW and SW_HIDE).
// Run may be called from several threads.
//
//   base::ProgramSpec spec{.program = sc, .args = {"query", name}, .timeout = 15s,
//                          .capture = base::Capture::Stdout};
//   auto r = runner.Run(ctx, spec);
//   if (!r) return base::Errorf("start sc.exe: %w", r.error());
//   if (r->timedOut) ...; if (r->exitCode != 0) ...
// A program made ready ahead of the moment it must run, so that the system's share of
// starting it is paid while nothing waits for it: the Windows runner creates the process
// suspended, in its job, and it does nothing until Run resumes it. Run runs it at most
// once, with the ProgramSpec's timeout counted from Run, and reports what ProgramRunner::Run
// would (a failed creation included). Dropped without Run, the process ends unrun.
class PreparedRun {
 public:
  virtual ~PreparedRun() = default;
  virtual Result<ProgramResult> Run(const Context& ctx) = 0;
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual Result<ProgramResult> Run(const Context& ctx, const ProgramSpec& spec) = 0;
  // spec made ready to run later. Unless a runner does better, nothing happens before
  // Run, which then calls this runner's Run (the runner must outlive the result).
  virtual std::unique_ptr<PreparedRun> Prepare(const ProgramSpec& spec);
};

// The platform's runner: CreateProcessW with a hidden console on Windows,
// posix_spawn on Linux.
std::shared_ptr<ProgramRunner> SystemRunner();

// What both platforms' runners share while a child runs.
namespace detail {
// Keeps the first cap bytes of the child's output in res; more sets res.truncated.
void KeepOutput(ProgramResult& res, size_t cap, const char* p, size_t n);
// Whether the child must be killed now: the context has ended (res.timedOut when by its
// deadline, res.cancelled otherwise) or the run's own deadline has passed (res.timedOut).
bool KillDue(const Context& ctx, bool hasDeadline, std::chrono::steady_clock::time_point deadline,
             ProgramResult& res);
}  // namespace detail

}  // namespace base
