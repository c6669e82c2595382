// The install pipeline's stages, their texts and error wrapping.
#include "setup/pipeline/pipeline.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/contain.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "instmsg/errors.h"
#include "instmsg/kinds.h"
#include "instmsg/messages.h"
#include "journal/fschange.h"
#include "upgrade/record.h"
#include "versions/version.h"

namespace setup {

std::string serviceName() { return "Kestrova Service"; }

namespace {

// One install: its stages in order, what each hands to the next, and what the run
// holds until it ends.
class installRun {
 public:
  installRun(progress::ProgressController& pc, const InstallSteps& s, const InstallOptions& opt)
      : pc_(pc), s_(s), opt_(opt), log_([&user = s.user](const std::string& line) { user.Log(line); }) {}
  ~installRun() { lock_.Release(); }
  installRun(const installRun&) = delete;
  installRun& operator=(const installRun&) = delete;

  // Runs the stages. An exception a step lets escape ends the run like a failing
  // step, with an error naming the stage.
  base::Error Run() {
    try {
      return stages();
    } catch (...) {
      return base::CurrentException(base::Sprintf("install: %s", stage_));
    }
  }

  // The one way out of a run, whatever its outcome. When it failed, what the run
  // changed is undone here first, the last change first, each step logged, and the
  // outcome settled (the previous install running again, or the kill switch lifted);
  // then the apply lock is given back, so that no other installer starts before the
  // machine is settled. Returns the run's result.
  base::Error giveBack(base::Error outcome) {
    if (outcome && !journal_.Empty()) outcome = rollBack(std::move(outcome));
    journal_.Commit();  // nothing is left in it: a success committed, a failure undid
    if (changesOpen_) pc_.CloseChanges();
    changesOpen_ = false;
    lock_.Release();
    return outcome;
  }

 private:
  template <class... A>
  void logf(std::string_view fmt, const A&... args) {
    log_(base::Sprintf(fmt, args...));
  }

  // Undoes the run's journal and settles what the undo left. Never throws: a failure to
  // settle keeps the original error.
  base::Error rollBack(base::Error err) {
    if (swapped_ && !previous_.empty()) {
      logf("[install] post-swap failure (%v) -- rolling back to the previous install", err);
    } else {
      logf("[install] undoing what this run changed (%v)", err);
    }
    journal::UndoReport report = journal_.Undo([this](const journal::Step& step) {
      if (step.err) {
        logf("[install] undo: %s: FAILED: %v", step.Describe(), step.err);
      } else {
        logf("[install] undo: %s: done", step.Describe());
      }
    });
    try {
      return s_.postSwap.Settle(err, report, swapped_, rollRequest());
    } catch (...) {
      logf("[install] warning: %v", base::CurrentException("settling the rollback"));
      return err;
    }
  }

  // Opens the run's machine changes with the window (a close then waits for the undo);
  // refused when the window is already ending the process.
  base::Error openChanges() {
    if (changesOpen_) return base::Error::success();
    if (!pc_.OpenChanges()) return cancelled();
    changesOpen_ = true;
    return base::Error::success();
  }

  // The window was closed while changes are open: the run ends here and is undone.
  base::Error checkCancel() {
    if (!pc_.CancelRequested()) return base::Error::success();
    return cancelled();
  }
  base::Error cancelled() {
    logf("[install] cancelled by the user at %s -- undoing what this run changed", stage_);
    return progress::ErrCancelledByUser;
  }

  RollRequest rollRequest() const {
    return RollRequest{installDir_, serviceName(), kTargetVersion, previous_, opt_.freshDocument, log_};
  }

  // Commits the proved install: the commit record says so first (a run killed from here
  // on only tidies), then every change finishes (the parked install deleted, Setup's
  // block released as healthy) and the record goes.
  void commit() {
    s_.postSwap.RecordSequence(rollRequest());
    if (!previous_.empty()) {
      if (base::Error err = upgrade::WriteRecord(s_.fs, installDir_,
                                                 upgrade::Record{upgrade::Phase::Committed, previous_})) {
        logf("[install] warning: could not record the commit (%v) -- removing the record instead", err);
        if (base::Error rerr = upgrade::RemoveRecord(s_.fs, installDir_))
          logf("[install] warning: could not remove the upgrade record: %v", rerr);
      }
    }
    journal_.Commit([this](const journal::Change& c, const std::string& what) {
      logf("[install] warning: finishing %s after the commit failed: %s", c.Describe(), what);
    });
    if (base::Error err = upgrade::RemoveRecord(s_.fs, installDir_))
      logf("[install] warning: could not remove the upgrade record: %v", err);
  }

  base::Error stages() {
    if (base::Error err = checkFloor()) return err;
    if (base::Error err = prepare()) return err;
    if (base::Error err = ensureNetFx()) return err;
    if (base::Error err = repairPrevious()) return err;
    if (base::Error err = stagePayload()) return err;
    if (base::Error err = swapIn()) return err;
    if (base::Error err = registerAndCommit()) return err;
    writeShellEntries();
    launchApp();
    finish();
    return base::Error::success();
  }

  // Refuses a Windows the product cannot run on, from the floor verdict alone. Nothing
  // is changed and no lock is held yet.
  base::Error checkFloor() {
    stage_ = "floor gate";
    verdict_ = s_.preflight.FloorVerdict();
    logf("[install] floor gate: %s", verdict_.Reason);
    if (verdict_.BelowFloor) return base::New(floorgate::kBelowFloorText);
    if (!verdict_.Sha2SigningPresent) {
      logf("[install] warning: %s",
           "Windows 7 SP1 detected, but KB4474419 (the SHA-2 code-signing update) could not be confirmed "
           "installed. "
           "WinTun driver load and the auto-updater's signature verification may fail \u2014 please install "
           "KB4474419.");
    }
    if (verdict_.NetFx.Kind == floorgate::PrereqKind::Win8) {
      return base::Make<instmsg::RefusedError>(instmsg::Kind::NetFxWin8,
                                               base::Join(verdict_.NetFx.Missing, "; "), "");
    }
    if (!verdict_.NetFx.Missing.empty()) {
      logf("[install] warning: .NET Framework 4.8 prerequisites not confirmed: %s",
           base::Join(verdict_.NetFx.Missing, "; "));
    }
    return base::Error::success();
  }

  // Ends holding the apply lock of the install directory, with no newer version
  // installed. Nothing on the machine has changed; from here on the lock is given
  // back on every way out.
  base::Error prepare() {
    stage_ = "preparation";
    progress::UpdatePhase(pc_, 0);
    log_("[install] preparing");
    base::Result<std::string> dir = s_.preflight.InstallDir();
    if (!dir) return dir.error();
    installDir_ = *dir;
    staging_ = installDir_ + ".staging";
    logf("[install] target: %s", installDir_);

    auto lock = s_.preflight.AcquireApplyLock(installDir_, kApplyLockWait);
    if (!lock) {
      logf("[install] apply lock: %v", lock.error());
      return lock.error();
    }
    lock_ = std::move(*lock);

    if (base::Error err =
            versions::CheckDowngrade([this] { return s_.preflight.VersionFromBinary(); },
                                     [this] { return s_.preflight.VersionFromARP(); }, kTargetVersion)) {
      logf("[install] refused: %v", err);
      return err;
    }
    return base::Error::success();
  }

  // Ends with .NET Framework 4.8 present (and whether a restart is recommended) and the
  // phase back at "Preparing…". A failure carries the floor gate's prerequisite kind.
  base::Error ensureNetFx() {
    stage_ = ".NET Framework 4.8";
    NetFxRequest req{base::winpath::Clean(installDir_) + ".netfx", progress::NetfxPhaseUpdater(pc_), log_};
    base::Result<bool> restart = s_.netfx.Ensure(req);
    if (!restart)
      return base::Make<instmsg::NetFxStepError>(restart.error(), instmsg::KindFor(verdict_.NetFx.Kind));
    rebootRecommended_ = *restart;
    progress::UpdatePhase(pc_, 0);
    return base::Error::success();
  }

  // Ends with the install directory as the last complete run left it: no reboot-time
  // deletes queued against it (a restart with them still queued would remove the new
  // install), no half-done swap, no staging or parked directory beside it. Older
  // product generations are removed where possible; that failing is only logged.
  base::Error repairPrevious() {
    stage_ = "repair of the previous install";
    if (base::Error err = purgePendingDeletesOrFail()) return err;
    if (base::Error err = s_.repair.RecoverInterruptedSwap(installDir_, log_)) return err;
    if (base::Error err = s_.repair.SecureSharedStateDir()) {
      logf("[install] warning: could not secure the product's state folder: %v (continuing)", err);
    }
    for (const std::string& dir : {staging_, installDir_ + ".old"}) {
      auto st = s_.fs.Stat(dir);
      if (!st || !st->IsDir()) {
        s_.repair.RemoveRotatedSlots(dir);
        continue;
      }
      logf("[install] cleaning stale dir %s", dir);
      if (base::Error err = s_.repair.RemoveOrRotate(dir)) {
        return base::Errorf("install: stale dir %q could not be cleared: %w", dir, err);
      }
    }

    progress::UpdatePhase(pc_, 1);
    log_("[install] removing previous version (legacy migration)");
    if (base::Error err = s_.repair.RemoveLegacy(pc_)) {
      logf("[install] warning: legacy migration: %v (continuing)", err);
    }
    // An older generation's uninstall (an MSI answering 3010) may have queued deletes
    // inside the install folder after the first purge; they would hit the new install
    // at the next restart.
    return purgePendingDeletesOrFail();
  }

  base::Error purgePendingDeletesOrFail() {
    if (base::Error err = s_.repair.PurgePendingDeletes(installDir_, log_)) {
      logf(
          "[install] cannot clear the previous install's pending reboot-deletes: %v -- restart Windows, then "
          "run "
          "Setup again (a restart with them still queued would delete the new install)",
          err);
      return base::Errorf("install: pending reboot-deletes of the previous install could not be cleared: %w",
                          err);
    }
    return base::Error::success();
  }

  // Ends with a staging tree proved against its manifests, or with none at all: a
  // failed extraction or verification removes what it left.
  base::Error stagePayload() {
    stage_ = "staging";
    if (base::Error err = openChanges()) return err;
    progress::UpdatePhase(pc_, 2);
    log_("[install] extracting payload to staging dir");
    if (base::Error err = journal_.Do(std::make_unique<journal::TreeChange>(
            s_.fs, staging_, "staging tree", [this] { return s_.staging.ExtractPayload(staging_); }, true))) {
      return base::Errorf("install: extract payload: %w", err);
    }
    if (base::Error err = checkCancel()) return err;
    progress::UpdatePhase(pc_, 3);
    log_("[install] verifying payload hashes");
    if (base::Error err = s_.staging.VerifyPayloadManifest(staging_)) {
      return base::Errorf("install: payload verification failed: %w", err);
    }
    progress::UpdatePhase(pc_, 4);
    log_("[install] engine layout OK");
    return base::Error::success();
  }

  // Ends with the staging tree as the install directory and the replaced install
  // parked at previous_ ("" on a fresh install), every change in the run's journal. A
  // failed swap leaves its changes there for the run's undo.
  base::Error swapIn() {
    stage_ = "swap";
    if (base::Error err = checkCancel()) return err;
    base::Error err = s_.swap.SwapStagingIntoInstall(journal_, staging_, &previous_);
    if (err) return base::Errorf("install: swap staging into install: %w", err);
    swapped_ = true;
    injectFault("throw-after-swap");
    return base::Error::success();
  }

  // Ends with the new service registered, its version and health proved and the install
  // committed. A failure of an upgrade is undone by the run (the previous install back);
  // a fresh install has nothing to go back to, so it stays as it is and the error stands.
  base::Error registerAndCommit() {
    stage_ = "service registration";
    progress::UpdatePhase(pc_, 5);
    logf("[install] registering %s", serviceName());
    if (base::Error err = checkCancel()) return err;
    if (base::Error err = s_.postSwap.RegisterAndProve(journal_, rollRequest())) {
      if (previous_.empty() && !base::Is(err, progress::ErrCancelledByUser)) journal_.Commit();
      return err;
    }
    if (base::Error err = checkCancel()) return err;
    commit();
    return base::Error::success();
  }

  // The Wine test build only: a fault raised on request where a real one would hurt
  // most, so that the end-to-end checks can show the undo.
  void injectFault([[maybe_unused]] const char* where) {
#ifdef KV_TEST_FAULTS
    const char* want = std::getenv("KV_TEST_FAULT");
    if (want && std::string_view(want) == where)
      throw std::runtime_error(base::Sprintf("injected fault %s (test build)", where));
#endif
  }

  // Tidiness only: a failure is logged and never fails the install.
  void writeShellEntries() {
    stage_ = "shell entries";
    progress::UpdatePhase(pc_, 6);
    log_("[install] writing shortcuts and ARP entry");
    if (base::Error err = s_.shellEntries.WriteARPEntry(installDir_)) {
      logf("[install] warning: ARP entry failed (non-fatal): %v", err);
    }
    if (base::Error err = s_.shellEntries.WriteStartMenuShortcut(installDir_)) {
      logf("[install] warning: start-menu shortcut failed (non-fatal): %v", err);
    }
    if (base::Error err = s_.shellEntries.WriteDesktopShortcut(installDir_)) {
      logf("[install] warning: desktop shortcut failed (non-fatal): %v", err);
    }
    if (base::Error err = s_.shellEntries.EnsureSharedLogsDir()) {
      logf(
          "[install] warning: shared logs dir ACL failed (non-fatal, processes fall back to per-user logs): "
          "%v",
          err);
    }
  }

  // Starts the app as the signed-in user where .NET Framework 4.8 is there to run it;
  // never elevated and never fatal: a failure sets launchFailed_ for the closing notice.
  void launchApp() {
    stage_ = "launch";
    progress::UpdatePhase(pc_, 7);
    log_("[install] launching Kestrova de-elevated");
    s_.launch.NGenInstallApp(installDir_);

    base::Result<uint32_t> release = s_.netfx.InstalledRelease();
    if (!release || *release < kMinNetFxRelease) {
      log_("[install] warning: .NET Framework 4.8 is not detected -- not launching Kestrova");
      return;
    }
    if (s_.launch.ShellLaunchPreferred()) {
      base::Error err = s_.launch.LaunchViaShell(appPath());
      if (!err) return;
      logf("[install] warning: shell launch failed (%v) \u2014 trying the token launch", err);
    }
    if (base::Error err = s_.launch.LaunchDeElevated(appPath())) {
      logf(
          "[install] warning: de-elevated launch failed (%v) -- not starting the app elevated; use the "
          "Kestrova "
          "shortcut",
          err);
      launchFailed_ = true;
    }
  }

  // The window shows the 100 % phase for a moment; then the closing notices, each
  // dismissed before the run ends (and before the lock is given back).
  void finish() {
    stage_ = "closing";
    s_.user.Clock().Sleep(kClosingPause);
    log_("[install] complete");
    if (launchFailed_) {
      s_.user.ShowMessageBox(instmsg::kCaption, instmsg::Body(instmsg::Kind::LaunchFailed), false);
    }
    if (rebootRecommended_) {
      s_.user.ShowMessageBox(instmsg::kCaption, instmsg::Body(instmsg::Kind::NetFxRestart), false);
    }
  }

  std::string appPath() const { return base::winpath::Join(installDir_, "app", "Kestrova.exe"); }

  progress::ProgressController& pc_;
  const InstallSteps& s_;
  const InstallOptions& opt_;
  const base::LogFunc log_;
  const char* stage_ = "start";

  floorgate::Result verdict_;
  std::string installDir_;
  std::string staging_;
  applylock::ApplyLock lock_;  // held while the run holds the apply lock
  journal::Journal journal_;   // every machine change of the run, beside its undo
  bool changesOpen_ = false;   // the window was told that changes are open
  bool swapped_ = false;       // the new install was put in place
  bool rebootRecommended_ = false;
  std::string previous_;
  bool launchFailed_ = false;
};

}  // namespace

base::Error RunInstall(progress::ProgressController& pc, const InstallSteps& steps,
                       const InstallOptions& options) {
  installRun run(pc, steps, options);
  return run.giveBack(run.Run());
}

}  // namespace setup
