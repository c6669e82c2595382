// The entry's step order and mode precedence: check-floor-gate, preview, uninstall,
// install. Every way out is an explicit exit.
#include "setup/entry.h"

#include <cstdlib>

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

// The window of the preview and install modes: closing it ends the process with 0,
// failing to start it with 1 (after logging the error).
[[noreturn]] void windowTask(const EntryDeps& deps, base::Logger& log, progress::ProgressController& pc) {
  if (!deps.runWindow) {
    log.Print(kWindowUnavailable);
    exitWith(deps, 1);
  }
  if (base::Error err = deps.runWindow(pc)) {
    log.Print(err.message());
    exitWith(deps, 1);
  }
  exitWith(deps, 0);
}

[[noreturn]] void pipelineTask(const EntryDeps& deps, base::Logger& log, progress::ProgressController& pc) {
  base::Error err = deps.runInstall(pc);
  if (!err) exitWith(deps, 0);
  log.Printf("install failed: %v", err);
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
      auto driver = deps.runDemoDriver;
      deps.startTask([driver, pc] { driver(*pc); });
    }
    windowTask(deps, log, *pc);
  }

  // 8. Uninstall, on this task, without window or message box.
  if (*f.uninstall) {
    log.SetPrefix(base::LogPrefix::TimeMicros);
    base::Error err = deps.runUninstall ? deps.runUninstall() : base::New(kUninstallUnavailable);
    if (err) {
      log.Printf("uninstall failed: %v", err);
      exitWith(deps, 1);
    }
    exitWith(deps, 0);
  }

  // 9. Install: the pipeline and the window as two tasks; whichever exits first wins.
  log.SetPrefix(base::LogPrefix::TimeMicros);
  if (!deps.runInstall || !deps.startTask || !deps.uiMainLoop) {
    log.Printf("install failed: %v", base::New(kInstallUnavailable));
    exitWith(deps, 1);
  }
  auto pc = std::make_shared<progress::ProgressController>();
  auto shared = std::make_shared<const EntryDeps>(deps);
  base::Logger* lp = &log;
  deps.startTask([shared, lp, pc] { pipelineTask(*shared, *lp, *pc); });
  deps.startTask([shared, lp, pc] { windowTask(*shared, *lp, *pc); });
  deps.uiMainLoop();
  // The main loop never returns on Windows: the two tasks own the exit code. A loop
  // that did return would leave nobody to show the outcome, so that is a failure.
  exitWith(deps, 1);
}

}  // namespace setup
