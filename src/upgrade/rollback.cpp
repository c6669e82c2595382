// Commit or roll back after the swap, settle a failed swap, repair an interrupted one.
#include "upgrade/rollback.h"

#include <exception>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/winpath.h"

namespace upgrade {

namespace {

base::LogFunc orDiscard(const base::LogFunc& log) {
  if (log) return log;
  return [](const std::string&) {};
}

std::string serviceExe(const std::string& installDir) {
  return base::winpath::Join(installDir, "kestrovad.exe");
}
std::string appExe(const std::string& installDir) {
  return base::winpath::Join(installDir, "app", "Kestrova.exe");
}

base::Error wrapStep(const char* prefix, base::Error err) {
  if (!err) return err;
  return base::Make<StepError>(prefix, std::move(err));
}

// The text of the exception now being handled.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

}  // namespace

std::string StepError::message() const { return prefix_ + ": " + err_.message(); }

base::LogFunc ServiceSteps::logger() const { return orDiscard(Logf); }

base::Error Run(const std::string& installDir, const std::string& service, const std::string& version,
                const std::string& previous, const PostSwapSteps& s) {
  const std::string exe = serviceExe(installDir);
  const std::string app = appExe(installDir);
  BoundSteps b;
  b.registerService = [&] { return wrapStep(kPrefixRegistration, s.Register(exe, "install")); };
  b.versionCheck = [&] { return wrapStep(kPrefixVersionCheck, s.VerifyVersion(exe, version)); };
  b.healthCheck = [&] { return wrapStep(kPrefixHealthCheck, s.CheckHealth(service, version)); };
  b.restore = [&](const std::string& prev) { return s.Restore(prev); };
  b.start = [&] { s.Start(service); };
  b.restoredRunning = [&] { return s.PollRunning(service, kRestoredRunningWait); };
  b.reRegister = [&] { return s.Register(exe, "install"); };
  b.launch = [&] { return s.LaunchApp(app); };
  b.discard = [&](const std::string& prev) { s.DiscardPrevious(prev); };
  b.lift = [&] { return s.LiftBlock(); };
  if (s.PollRunning) b.runningNow = [&] { return s.PollRunning(service, base::Duration::zero()); };
  if (s.CommitSequence) b.commit = [&] { return s.CommitSequence(); };
  return Finish(previous, b, orDiscard(s.Logf));
}

base::Error Finish(const std::string& previous, const BoundSteps& s, const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  base::Error err = s.registerService();
  if (!err) err = s.versionCheck();
  if (!err) err = s.healthCheck();

  if (!err) {
    if (s.commit) {
      if (base::Error cerr = s.commit()) {
        log(
            base::Sprintf("[install] warning: could not record the update sequence number (the update itself "
                          "is healthy and "
                          "stays): %v",
                          cerr));
      }
    }
    s.discard(previous);
    return base::Error::success();
  }
  // A fresh install has nothing to go back to: its files stay and the error stands.
  if (previous.empty()) return err;

  log(base::Sprintf("[install] post-swap failure (%v) -- rolling back to the previous install", err));
  if (base::Error rerr = s.restore(previous)) {
    log(base::Sprintf("[install] ROLLBACK FAILED: %v -- the user must reinstall", rerr));
    int remaining = liftAfterFailedRestore(s.runningNow, s.lift, log);
    return base::Make<RollbackFailedError>(err, false, rerr, remaining);
  }

  s.start();
  if (!s.restoredRunning()) {
    log("[install] the restored previous service is not RUNNING -- re-registering it from the restored "
        "install");
    if (base::Error rr = s.reRegister()) {
      log(base::Sprintf("[install] re-registering the restored service failed: %v", rr));
    }
    s.start();
    if (!s.restoredRunning()) {
      log("[install] the restored previous service did not reach RUNNING -- the user must reinstall");
      int remaining = liftBlock(s.lift, log);
      return base::Make<RollbackFailedError>(err, true, base::Error::success(), remaining);
    }
  }

  base::Error lerr = s.launch();
  if (lerr)
    log(base::Sprintf("[install] warning: de-elevated relaunch of the restored app failed (%v)", lerr));
  return base::Make<RolledBackError>(err, !lerr);
}

int liftBlock(const std::function<int()>& lift, const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  int remaining = 1;
  try {
    remaining = lift();
  } catch (...) {
    log(base::Sprintf("[install] the kill-switch lift panicked (%s) -- treating the block as NOT lifted",
                      currentExceptionText()));
    return 1;
  }
  log(base::Sprintf("[install] kill-switch lift: %d of our filter(s) still in force", remaining));
  return remaining;
}

int liftAfterFailedRestore(const std::function<bool()>& runningNow, const std::function<int()>& lift,
                           const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  bool running = false;
  if (runningNow) {
    // A test that fails unexpectedly tells nothing: count the service as not running.
    try {
      running = runningNow();
    } catch (...) {
      running = false;
    }
  }
  if (running) {
    log("[install] the restore failed but the service reads RUNNING (the new daemon is still alive): NOT "
        "lifting "
        "the kill-switch block under a working daemon");
    return 1;
  }
  log("[install] lifting the kill-switch block because the restore failed and the service is not running");
  return liftBlock(lift, log);
}

SettleOutcome SettleAfterFailedSwap(const ServiceSteps& s) {
  const base::LogFunc log = s.logger();
  s.Start(s.Service);
  if (s.PollRunning(s.Service, kRestoredRunningWait)) {
    base::Error lerr = s.LaunchApp(s.App);
    if (lerr) log(base::Sprintf("[apply-update] warning: de-elevated relaunch of the app failed (%v)", lerr));
    return {true, true, !lerr, 0};
  }
  log(base::Sprintf("[apply-update] the previous service %q did not reach RUNNING -- the user must reinstall",
                    s.Service));
  return {true, false, false, liftBlock(s.LiftBlock, log)};
}

base::Error SettleSwapFailure(base::Error swapErr, bool hadService, const ServiceSteps& steps) {
  if (!hadService) return swapErr;
  SettleOutcome o = SettleAfterFailedSwap(steps);
  if (!o.running)
    return base::Make<RollbackFailedError>(swapErr, true, base::Error::success(), o.blockRemaining);
  // Unchanged, so that a folder held open reaches the user as that.
  return swapErr;
}

base::Error RecoverInterruptedSwap(upgrade::FS& fs, const std::string& installDir,
                                   const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  const std::string old = installDir + ".old";
  const std::string failed = installDir + ".failed";
  auto exists = [&](const std::string& p) {
    auto st = fs.Stat(p);
    return st && st->exists;
  };
  auto hasDaemon = [&](const std::string& dir) {
    auto st = fs.Stat(serviceExe(dir));
    return st && st->exists && !st->isDir;
  };

  if (!hasDaemon(installDir) && hasDaemon(old)) {
    log(
        base::Sprintf("[install] %s has no install but %s holds the previous one (an earlier run was "
                      "interrupted) -- restoring it",
                      installDir, old));
    if (exists(installDir)) {
      if (exists(failed)) fs.RemoveAll(failed).ignore();
      if (base::Error err = fs.Rename(installDir, failed)) {
        return base::Errorf("install: could not move aside %q to restore the previous install: %w",
                            installDir, err);
      }
    }
    if (base::Error err = fs.Rename(old, installDir)) {
      return base::Errorf("install: could not restore the previous install from %q: %w", old, err);
    }
  }
  if (exists(failed)) {
    log(base::Sprintf("[install] removing leftover %s", failed));
    if (base::Error err = fs.RemoveAll(failed)) {
      log(base::Sprintf("[install] warning: could not remove %s: %v", failed, err));
    }
  }
  return base::Error::success();
}

base::Error VerifyInstalledVersion(base::ProgramRunner& runner, const std::string& exe,
                                   const std::string& version, const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  base::ProgramSpec spec;
  spec.program = exe;
  spec.args = {"--version"};
  spec.timeout = kVersionProbeTimeout;
  spec.capture = base::Capture::Stdout;
  spec.captureCap = 4096;
  auto r = runner.Run(base::Context::Background(), spec);
  base::Error ran;
  if (!r) {
    ran = r.error();
  } else if (r->timedOut) {
    ran = base::Errorf("no answer within %v", kVersionProbeTimeout);
  } else if (r->cancelled) {
    ran = base::New("cancelled");
  } else if (r->exitCode != 0) {
    ran = base::Errorf("exit status %d", r->exitCode);
  }
  if (ran) return base::Errorf("run %q --version: %w", exe, ran);

  std::string out(base::TrimSpace(r->output));
  std::string reported(base::TrimSpace(out.substr(0, out.find('\n'))));
  if (version.empty()) {
    log(
        base::Sprintf("[install] post-install version check skipped (no target version configured); "
                      "installed binary reports %q",
                      reported));
    return base::Error::success();
  }
  if (reported != version) {
    return base::Errorf("installed binary reports version %q, expected %q \xE2\x80\x94 payload may be stale",
                        reported, version);
  }
  log(base::Sprintf("[install] post-install version check OK: %s", reported));
  return base::Error::success();
}

}  // namespace upgrade
