// Commit or roll back after the swap, settle a failed swap, repair an interrupted one.
#include "upgrade/rollback.h"

#include <exception>

#include "base/contain.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "versions/version.h"

namespace upgrade {

namespace {

std::string serviceExe(const std::string& installDir) {
  return base::winpath::Join(installDir, "kestrovad.exe");
}

// A test of the service that fails unexpectedly tells nothing: the service counts as
// not running, and the failure is logged so that the outcome can be traced to it.
bool runningOrNot(const std::function<bool()>& runningNow, const base::LogFunc& log) {
  try {
    return runningNow();
  } catch (...) {
    log(base::Sprintf(
        "[install] the service state check panicked (%s) -- treating the service as NOT running",
        base::CurrentExceptionText()));
    return false;
  }
}

base::Error wrapStep(const char* prefix, base::Error err) {
  if (!err) return err;
  return base::Make<StepError>(prefix, std::move(err));
}

}  // namespace

std::string StepError::message() const { return prefix_ + ": " + err_.message(); }

base::Error Prove(const std::string& installDir, const std::string& service, const std::string& version,
                  const ProveSteps& s) {
  const std::string exe = serviceExe(installDir);
  if (base::Error err = wrapStep(kPrefixRegistration, s.Register(exe, "install"))) return err;
  if (base::Error err = wrapStep(kPrefixVersionCheck, s.VerifyVersion(exe, version))) return err;
  return wrapStep(kPrefixHealthCheck, s.CheckHealth(service, version));
}

base::Error Settle(base::Error err, const std::string& service, const std::string& installDir,
                   const Undone& u, const SettleSteps& s) {
  const base::LogFunc log = base::OrDiscard(s.Logf);
  const std::string app = base::winpath::Join(installDir, "app", "Kestrova.exe");
  auto runningNow = [&] { return s.PollRunning(service, base::Duration::zero()); };
  if (u.restoreErr) {
    log(base::Sprintf("[install] ROLLBACK FAILED: %v -- the user must reinstall", u.restoreErr));
    int remaining = liftAfterFailedRestore(runningNow, s.LiftBlock, log);
    return base::Make<RollbackFailedError>(err, false, u.restoreErr, remaining);
  }
  // No previous service was stopped (a fresh install, or a failure before the stop):
  // there is nothing to bring back, and the error stands.
  if (!u.stopped) return err;
  if (!runningOrNot(runningNow, log)) {
    if (!u.swapped) {
      log(base::Sprintf(
          "[apply-update] the previous service %q did not reach RUNNING -- the user must reinstall",
          service));
    }
    int remaining = liftBlock(s.LiftBlock, log);
    return base::Make<RollbackFailedError>(err, true, base::Error::success(), remaining);
  }
  if (u.swapped)
    log(base::Sprintf("[apply-update] rollback complete: %s is the previous install again", installDir));
  base::Error lerr = s.LaunchApp(app);
  if (u.swapped) {
    if (lerr)
      log(base::Sprintf("[install] warning: de-elevated relaunch of the restored app failed (%v)", lerr));
    return base::Make<RolledBackError>(err, !lerr);
  }
  if (lerr) log(base::Sprintf("[apply-update] warning: de-elevated relaunch of the app failed (%v)", lerr));
  // Unchanged, so that a folder held open reaches the user as that.
  return err;
}

int liftBlock(const std::function<int()>& lift, const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  int remaining = 1;
  try {
    remaining = lift();
  } catch (...) {
    log(base::Sprintf("[install] the kill-switch lift panicked (%s) -- treating the block as NOT lifted",
                      base::CurrentExceptionText()));
    return 1;
  }
  log(base::Sprintf("[install] kill-switch lift: %d of our filter(s) still in force", remaining));
  return remaining;
}

int liftAfterFailedRestore(const std::function<bool()>& runningNow, const std::function<int()>& lift,
                           const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  if (runningNow && runningOrNot(runningNow, log)) {
    log("[install] the restore failed but the service reads RUNNING (the new daemon is still alive): NOT "
        "lifting "
        "the kill-switch block under a working daemon");
    return 1;
  }
  log("[install] lifting the kill-switch block because the restore failed and the service is not running");
  return liftBlock(lift, log);
}

base::Error VerifyInstalledVersion(base::ProgramRunner& runner, const std::string& exe,
                                   const std::string& version, const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  // The runner keeps the deadline: this check waits for its answer, so it needs no task
  // of its own.
  auto reported = versions::RunVersionCommand(
      runner, base::Context::Background(), versions::VersionCommand{exe, "", versions::kVersionProbeTimeout});
  if (!reported) return base::Errorf("run %q --version: %w", exe, reported.error());
  if (version.empty()) {
    log(
        base::Sprintf("[install] post-install version check skipped (no target version configured); "
                      "installed binary reports %q",
                      *reported));
    return base::Error::success();
  }
  if (*reported != version) {
    return base::Errorf("installed binary reports version %q, expected %q \xE2\x80\x94 payload may be stale",
                        *reported, version);
  }
  log(base::Sprintf("[install] post-install version check OK: %s", *reported));
  return base::Error::success();
}

}  // namespace upgrade
