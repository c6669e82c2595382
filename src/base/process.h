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
  Both,    // both streams into one buffer, in arrival order
};

// What to start. The program is an absolute path; nothing is ever looked up through
// the search path.
struct ProgramSpec {
  std::string program;            // absolute path (C:\... on Windows, /... on Linux)
  std::vector<std::string> args;  // arguments after the program name
  // The child's environment as KEY=value entries; empty means inherit ours.
  std::optional<std::vector<std::string>> env;
  std::string dir;                // working directory; empty means ours
  Duration timeout{0};            // kill after this long; zero means no deadline
  Capture capture = Capture::None;
  size_t captureCap = 64 * 1024;  // bytes kept; the rest is read and dropped
  // After the process ends (or is killed) its output pipe is drained for at most
  // this long, so a grandchild holding the pipe cannot stall the caller.
  Duration drainLimit = std::chrono::seconds(2);
};

// How a run ended. started=false means the program never ran (startError says why).
struct ProgramResult {
  bool started = false;
  bool timedOut = false;   // the deadline passed and the process was killed
  bool cancelled = false;  // the context ended and the process was killed
  int exitCode = -1;       // valid when started
  std::string output;      // captured bytes, at most captureCap
  bool truncated = false;  // more output than captureCap arrived
};

// "program path %q is not absolute"
Error ErrNotAbsolute(const std::string& program);

// Runs programs. Run returns an error only when the program could not be started
// (the result then has started=false); a non-zero exit code is not an error here.
//
//   base::ProgramSpec spec{.program = sc, .args = {"query", name}, .timeout = 15s,
//                          .capture = base::Capture::Stdout};
//   auto r = runner.Run(ctx, spec);
//   if (!r) return base::Errorf("start sc.exe: %w", r.error());
//   if (r->timedOut) ...; if (r->exitCode != 0) ...
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual Result<ProgramResult> Run(const Context& ctx, const ProgramSpec& spec) = 0;
};

// The platform's runner: CreateProcessW with a hidden console on Windows,
// posix_spawn on Linux.
std::shared_ptr<ProgramRunner> SystemRunner();

}  // namespace base
