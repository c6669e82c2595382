// The entry's step order and mode precedence: check-floor-gate, preview, uninstall,
// install. Every way out is an explicit exit.
#include "setup/entry.h"

#include <atomic>
#include <cstdlib>

#include "base/contain.h"
#include "base/fmt.h"
#include "setup/classify.h"

namespace setup {

namespace {

// What every way out of a run needs: the seams, the logger, whether the log has its
// destination (from then on the last line is the exit code) and whether the run is
// unattended. Shared by the tasks of the install mode.
struct runCtx {
  runCtx(const EntryDeps& d, base::Logger& l) : deps(d), log(l) {}
  const EntryDeps deps;
  base::Logger& log;
  bool logReady = false;
  bool unattended = false;
};

[[noreturn]] void exitWith(const runCtx& ctx, int code) {
  if (ctx.logReady) ctx.log.Print(ClosingLine(code, ctx.unattended));
  ctx.deps.exit(code);
  std::abort();  // an exit seam that returns is a programming fault
}

void writeErr(const EntryDeps& deps, std::string_view text) {
  if (deps.errOut) deps.errOut->Write(text).error().ignore();
}

// Holds what the command line's parse prints until the entry knows whether it is
// printed at all (a second Setup prints only that it is one).
class heldText : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    text += d;
    return d.size();
  }
  std::string text;
};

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
void windowTask(const runCtx& ctx, progress::ProgressController& pc, runEnd* end) {
  const EntryDeps& deps = ctx.deps;
  if (!deps.runWindow) {
    ctx.log.Print(kWindowUnavailable);
    if (end && !end->claim()) return;
    exitWith(ctx, 1);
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
    exitWith(ctx, 0);
  }
  ctx.log.Print(err.message());
  if (end && !end->claim()) return;
  if (escaped && end && deps.showInstallFailure) deps.showInstallFailure(err);
  exitWith(ctx, 1);
}

// Runs the install. A failure (an exception that escaped the pipeline included) is
// logged and, unless the window has already ended the run, shown in its message box
// before the run ends with 1.
void pipelineTask(const runCtx& ctx, progress::ProgressController& pc, runEnd& end,
                  const std::string& fresh) {
  const EntryDeps& deps = ctx.deps;
  base::Error err = base::Contain("install pipeline", [&] { return deps.runInstall(pc, fresh); });
  if (!err) {
    if (!end.claim()) return;
    exitWith(ctx, 0);
  }
  ctx.log.Printf("install failed: %v", err);
  if (!end.claim()) return;
  // The person closed the window: nobody waits for a message box.
  if (base::Is(err, progress::ErrCancelledByUser)) exitWith(ctx, 1);
  // Modal: only this task waits; the window keeps animating behind the box.
  if (deps.showInstallFailure) deps.showInstallFailure(err);
  exitWith(ctx, 1);
}

// The unattended install, on the entry task: no window, no box; the outcome becomes
// the exit code a deployment tool acts on.
[[noreturn]] void unattendedInstall(const runCtx& ctx, const std::string& fresh) {
  if (!ctx.deps.runUnattendedInstall) {
    ctx.log.Printf("install failed: %v", base::New(kInstallUnavailable));
    exitWith(ctx, kExitFailed);
  }
  progress::ProgressController pc;
  InstallReport report;
  base::Error err =
      base::Contain("install pipeline", [&] { return ctx.deps.runUnattendedInstall(pc, fresh, report); });
  if (err) {
    ctx.log.Printf("install failed: %v", err);
    instmsg::Kind kind = Classify(err);
    ctx.log.Printf("[install] unattended: failure of kind %d: %s", static_cast<int>(kind),
                   instmsg::Text(kind).English);
    exitWith(ctx, UnattendedExitCode(kind));
  }
  exitWith(ctx, report.restartRecommended ? kExitRestartRecommended : 0);
}

bool interactive(const EntryDeps& deps) { return !deps.interactiveDesktop || deps.interactiveDesktop(); }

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
  f.silent =
      &set.Bool("silent", false,
                "unattended install or uninstall for deployment tools: no window, no message box, the app "
                "not started when nobody is signed in; exit codes 0 success, 3010 restart recommended, "
                "1618 another install is running, 1638 a newer version is installed, 1603 failed");
  set.AcceptSlashFlags();
  set.RefuseArguments();
  return f;
}

void Main(const std::vector<std::string>& args, base::flag::FlagSet& flags, base::Logger& log,
          const EntryDeps& deps) {
  auto ctx = std::make_shared<runCtx>(deps, log);

  // 1. Nothing may read an override before it is off.
  if (deps.disableOverrides) deps.disableOverrides();
  if (deps.decodeTrustedKeys) deps.decodeTrustedKeys();

  // The command line is read here, with its texts held back: a second Setup prints
  // only that it is one, but needs to know whether it runs unattended for its code.
  Flags f = DefineFlags(flags);
  heldText parseOut;
  base::flag::ParseStatus status = flags.Parse(args, parseOut);

  // 2. One Setup per session. The logger still writes to standard error here.
  if (deps.takeSingleInstance) {
    InstanceGuard guard = deps.takeSingleInstance();
    if (guard.alreadyRunning) {
      writeErr(deps, kAlreadyRunning);
      bool unattended = (status == base::flag::ParseStatus::Ok && *f.silent) || !interactive(deps);
      exitWith(*ctx, unattended ? kExitBusy : 1);
    }
    if (guard.err) log.Printf("warning: single-instance mutex: %v", guard.err);
  }

  // 3. The command line's outcome.
  if (status != base::flag::ParseStatus::Ok) {
    if (deps.attachConsole) deps.attachConsole();
    writeErr(deps, parseOut.text);
    exitWith(*ctx, status == base::flag::ParseStatus::Help ? 0 : 2);
  }

  // 4. The diagnostic prints its verdict and nothing else runs: no log, no window.
  if (*f.checkFloorGate) {
    if (deps.attachConsole) deps.attachConsole();
    if (!deps.checkFloorGate) {
      writeErr(deps, kFloorGateUnavailable);
      exitWith(*ctx, 1);
    }
    exitWith(*ctx, deps.checkFloorGate());
  }

  // 5. Log destination, then the run's header.
  ctx->unattended = *f.silent || !interactive(deps);
  if (*f.quiet) {
    log.SetOutput(base::Discard());
  } else if (deps.setupFileLog) {
    deps.setupFileLog(log);
  }
  ctx->logReady = true;
  if (deps.runFacts) log.Print(HeaderLine(base::SystemClock().Now(), deps.runFacts()));
  if (ctx->unattended && !*f.silent) log.Print(kNoInteractiveDesktop);

  // 6.
  if (deps.logSystemToolsDir) deps.logSystemToolsDir(base::LogTo(log));

  // 7. Preview: the demo driver on its own task, the window on this one.
  if (*f.preview) {
    if (!deps.runWindow) {
      log.Print(kWindowUnavailable);
      exitWith(*ctx, 1);
    }
    auto pc = std::make_shared<progress::ProgressController>();
    if (deps.runDemoDriver && deps.startTask) {
      deps.startTask([ctx, pc] {
        // The driver runs for ever; only an escaped exception ends it, and the run.
        if (base::Error err = base::Contain("preview demo driver", [&] { ctx->deps.runDemoDriver(*pc); })) {
          ctx->log.Print(err.message());
          exitWith(*ctx, 1);
        }
      });
    }
    windowTask(*ctx, *pc, nullptr);
    std::abort();  // unreachable: without a run end to share, the window task always exits
  }

  // 8. Uninstall, on this task, without window or message box.
  if (*f.uninstall) {
    log.SetPrefix(base::LogPrefix::TimeMicros);
    base::Error err =
        deps.runUninstall ? base::Contain("uninstall", deps.runUninstall) : base::New(kUninstallUnavailable);
    if (err) {
      log.Printf("uninstall failed: %v", err);
      exitWith(*ctx, ctx->unattended ? kExitFailed : 1);
    }
    exitWith(*ctx, 0);
  }

  // 9. Install. Unattended: on this task, without window or box.
  log.SetPrefix(base::LogPrefix::TimeMicros);
  if (ctx->unattended) unattendedInstall(*ctx, *f.fresh);
  // Otherwise the pipeline and the window as two tasks; the first to claim the end of
  // the run decides the exit code (runEnd).
  if (!deps.runInstall || !deps.startTask || !deps.uiMainLoop) {
    log.Printf("install failed: %v", base::New(kInstallUnavailable));
    exitWith(*ctx, 1);
  }
  auto pc = std::make_shared<progress::ProgressController>();
  auto end = std::make_shared<runEnd>();
  deps.startTask([ctx, pc, end, fresh = *f.fresh] { pipelineTask(*ctx, *pc, *end, fresh); });
  deps.startTask([ctx, pc, end] { windowTask(*ctx, *pc, end.get()); });
  deps.uiMainLoop();
  // The main loop never returns on Windows: the two tasks own the exit code. A loop
  // that did return would leave nobody to show the outcome, so that is a failure.
  exitWith(*ctx, 1);
}

}  // namespace setup
