// The entry's step order and mode precedence: check-floor-gate, preview, uninstall,
// install. Every way out is an explicit exit.
#include "setup/entry.h"

#include <atomic>
#include <cstdlib>

#include "base/contain.h"
#include "base/fmt.h"

namespace setup {

namespace {

[[noreturn]] void exitWith(const EntryDeps& deps, int code) {
  deps.exit(code);
  std::abort();  // an exit seam that returns is a programming fault
}

void writeErr(const EntryDeps& deps, std::string_view text) {
  if (deps.errOut) deps.errOut->Write(text).error().ignore();
}

// Which task of the install mode ends the run. Either task may end the process, and
// the first to claim the end decides the exit code; the other then only stops, as its
// outcome no longer counts. So a window closed while the pipeline runs before any
// machine change ends the run with 0; closed while changes are open, it leaves the end to
// the pipeline, which undoes them and ends the run with 1; closed after the pipeline
// failed (while its message box shows), it leaves the failure to end the run with 1.
class runEnd {
 public:
  bool claim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true);
  }

 private:
  std::atomic<bool> claimed_{false};
};

// The window of the preview and install modes: closing it ends the process with 0,
// failing to start it with 1 (after logging the error). An exception that escapes the
// window is logged as a failure of the installer window and, in the install mode,
// shown with the failure's message box. end is null in the preview, where the window
// alone ends the run; otherwise the task returns without exiting when the pipeline
// has already claimed the end.
void windowTask(const EntryDeps& deps, base::Logger& log, progress::ProgressController& pc, runEnd* end) {
  if (!deps.runWindow) {
    log.Print(kWindowUnavailable);
    if (end && !end->claim()) return;
    exitWith(deps, 1);
  }
  base::Error err;
  bool escaped = false;
  try {
    err = deps.runWindow(pc);
  } catch (...) {
    err = base::CurrentException("installer window");
    escaped = true;
  }
  if (!err) {
    // Closed while the install has machine changes open: the install undoes them and
    // ends the process itself (exit code 1); otherwise nothing is open and none will
    // start, so the close ends the run as before.
    if (end && pc.RequestClose()) return;
    if (end && !end->claim()) return;
    exitWith(deps, 0);
  }
  log.Print(err.message());
  if (end && !end->claim()) return;
  if (escaped && end && deps.showInstallFailure) deps.showInstallFailure(err);
  exitWith(deps, 1);
}

// Runs the install. A failure (an exception that escaped the pipeline included) is
// logged and, unless the window has already ended the run, shown in its message box
// before the run ends with 1.
void pipelineTask(const EntryDeps& deps, base::Logger& log, progress::ProgressController& pc, runEnd& end,
                  const std::string& fresh) {
  base::Error err = base::Contain("install pipeline", [&] { return deps.runInstall(pc, fresh); });
  if (!err) {
    if (!end.claim()) return;
    exitWith(deps, 0);
  }
  log.Printf("install failed: %v", err);
  if (!end.claim()) return;
  // The person closed the window: nobody waits for a message box.
  if (base::Is(err, progress::ErrCancelledByUser)) exitWith(deps, 1);
  // Modal: only this task waits; the window keeps animating behind the box.
  if (deps.showInstallFailure) deps.showInstallFailure(err);
  exitWith(deps, 1);
}

}  // namespace

Flags DefineFlags(base::flag::FlagSet& set) {
  Flags f;
  f.uninstall = &set.Bool("uninstall", false, "uninstall Kestrova and exit");
  f.quiet = &set.Bool("quiet", false, "suppress output (used by the silent-uninstall QuietUninstallString)");
  f.preview =
      &set.Bool("preview", false,
                "render the installer window with a demo progress driver (no real install) — for UI review");
  f.fresh =
      &set.String("fresh", "",
                  "path of the verified signed freshness document for this release (set by the updater; "
                  "internal)");
  f.checkFloorGate =
      &set.Bool("check-floor-gate", false,
                "print the SP1-floor verdict for this OS and exit — never touches the system "
                "(diagnostic; also the WIN7-8 dev-box smoke path, since -preview does not exercise "
                "RunInstall's floor-gate step)");
  return f;
}

void Main(const std::vector<std::string>& args, base::flag::FlagSet& flags, base::Logger& log,
          const EntryDeps& deps) {
  // 1. Nothing may read an override before it is off.
  if (deps.disableOverrides) deps.disableOverrides();
  if (deps.decodeTrustedKeys) deps.decodeTrustedKeys();

  // 2. One Setup per session. The logger still writes to standard error here.
  if (deps.takeSingleInstance) {
    InstanceGuard guard = deps.takeSingleInstance();
    if (guard.alreadyRunning) {
      writeErr(deps, kAlreadyRunning);
      exitWith(deps, 1);
    }
    if (guard.err) log.Printf("warning: single-instance mutex: %v", guard.err);
  }

  // 3. The command line.
  Flags f = DefineFlags(flags);
  base::Writer& errOut = deps.errOut ? *deps.errOut : *base::Discard();
  switch (flags.Parse(args, errOut)) {
    case base::flag::ParseStatus::Help:
      exitWith(deps, 0);
    case base::flag::ParseStatus::Error:
      exitWith(deps, 2);
    case base::flag::ParseStatus::Ok:
      break;
  }

  // 4. The diagnostic prints its verdict and nothing else runs: no log, no window.
  if (*f.checkFloorGate) {
    if (!deps.checkFloorGate) {
      writeErr(deps, kFloorGateUnavailable);
      exitWith(deps, 1);
    }
    exitWith(deps, deps.checkFloorGate());
  }

  // 5. Log destination.
  if (*f.quiet) {
    log.SetOutput(base::Discard());
  } else if (deps.setupFileLog) {
    deps.setupFileLog(log);
  }

  // 6.
  if (deps.logSystemToolsDir) deps.logSystemToolsDir(base::LogTo(log));

  // 7. Preview: the demo driver on its own task, the window on this one.
  if (*f.preview) {
    if (!deps.runWindow) {
      log.Print(kWindowUnavailable);
      exitWith(deps, 1);
    }
    auto pc = std::make_shared<progress::ProgressController>();
    if (deps.runDemoDriver && deps.startTask) {
      auto shared = std::make_shared<const EntryDeps>(deps);
      base::Logger* lp = &log;
      deps.startTask([shared, lp, pc] {
        // The driver runs for ever; only an escaped exception ends it, and the run.
        if (base::Error err = base::Contain("preview demo driver", [&] { shared->runDemoDriver(*pc); })) {
          lp->Print(err.message());
          exitWith(*shared, 1);
        }
      });
    }
    windowTask(deps, log, *pc, nullptr);
    std::abort();  // unreachable: without a run end to share, the window task always exits
  }

  // 8. Uninstall, on this task, without window or message box.
  if (*f.uninstall) {
    log.SetPrefix(base::LogPrefix::TimeMicros);
    base::Error err =
        deps.runUninstall ? base::Contain("uninstall", deps.runUninstall) : base::New(kUninstallUnavailable);
    if (err) {
      log.Printf("uninstall failed: %v", err);
      exitWith(deps, 1);
    }
    exitWith(deps, 0);
  }

  // 9. Install: the pipeline and the window as two tasks; the first to claim the end
  // of the run decides the exit code (runEnd).
  log.SetPrefix(base::LogPrefix::TimeMicros);
  if (!deps.runInstall || !deps.startTask || !deps.uiMainLoop) {
    log.Printf("install failed: %v", base::New(kInstallUnavailable));
    exitWith(deps, 1);
  }
  auto pc = std::make_shared<progress::ProgressController>();
  auto shared = std::make_shared<const EntryDeps>(deps);
  auto end = std::make_shared<runEnd>();
  base::Logger* lp = &log;
  deps.startTask([shared, lp, pc, end, fresh = *f.fresh] { pipelineTask(*shared, *lp, *pc, *end, fresh); });
  deps.startTask([shared, lp, pc, end] { windowTask(*shared, *lp, *pc, end.get()); });
  deps.uiMainLoop();
  // The main loop never returns on Windows: the two tasks own the exit code. A loop
  // that did return would leave nobody to show the outcome, so that is a failure.
  exitWith(deps, 1);
}

}  // namespace setup
