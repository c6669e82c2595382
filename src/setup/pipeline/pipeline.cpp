// The install pipeline's stages, their texts and error wrapping.
#include "setup/pipeline/pipeline.h"

#include <utility>

#include "base/contain.h"
#include "base/fmt.h"
#include "base/winpath.h"
#include "instmsg/errors.h"
#include "instmsg/kinds.h"
#include "instmsg/messages.h"
#include "versions/version.h"

namespace setup {

std::string serviceName() { return "Kestrova Service"; }

namespace {

std::string joinSemicolon(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "; ";
    out += items[i];
  }
  return out;
}

// One install: its stages in order, what each hands to the next, and what the run
// holds until it ends.
class installRun {
 public:
  installRun(progress::ProgressController& pc, const InstallSteps& s, const InstallOptions& opt)
      : pc_(pc), s_(s), opt_(opt), log_([&user = s.user](const std::string& line) { user.Log(line); }) {}
  ~installRun() { giveBack(base::Error::success()); }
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
  // changed is undone here first (the steps record no changes of their own in the run
  // yet: the pipeline's change journal will be undone at this point); then the apply
  // lock is given back, so that no other installer starts before the machine is
  // settled. Safe to call more than once.
  void giveBack(const base::Error& outcome) { lock_.Release(); }

 private:
  template <class... A>
  void logf(std::string_view fmt, const A&... args) {
    log_(base::Sprintf(fmt, args...));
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
                                               joinSemicolon(verdict_.NetFx.Missing), "");
    }
    if (!verdict_.NetFx.Missing.empty()) {
      logf("[install] warning: .NET Framework 4.8 prerequisites not confirmed: %s",
           joinSemicolon(verdict_.NetFx.Missing));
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
    NetFxRequest req{base::winpath::Clean(installDir_) + ".netfx", progress::netfxPhaseUpdater(pc_), log_};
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
    if (base::Error err = s_.repair.PurgePendingDeletes(installDir_, log_)) {
      logf(
          "[install] cannot clear the previous install's pending reboot-deletes: %v -- restart Windows, then "
          "run "
          "Setup again (a restart with them still queued would delete the new install)",
          err);
      return base::Errorf("install: pending reboot-deletes of the previous install could not be cleared: %w",
                          err);
    }
    if (base::Error err = s_.repair.RecoverInterruptedSwap(installDir_, log_)) return err;
    for (const std::string& dir : {staging_, installDir_ + ".old"}) {
      auto st = s_.fs.Stat(dir);
      if (!st || !st->IsDir()) continue;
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
    return base::Error::success();
  }

  // Ends with a staging tree proved against its manifests, or with none at all: a
  // failed extraction or verification removes what it left.
  base::Error stagePayload() {
    stage_ = "staging";
    progress::UpdatePhase(pc_, 2);
    log_("[install] extracting payload to staging dir");
    if (base::Error err = s_.staging.ExtractPayload(staging_)) {
      s_.fs.RemoveAll(staging_).ignore();
      return base::Errorf("install: extract payload: %w", err);
    }
    progress::UpdatePhase(pc_, 3);
    log_("[install] verifying payload hashes");
    if (base::Error err = s_.staging.VerifyPayloadManifest(staging_)) {
      s_.fs.RemoveAll(staging_).ignore();
      return base::Errorf("install: payload verification failed: %w", err);
    }
    progress::UpdatePhase(pc_, 4);
    log_("[install] engine layout OK");
    return base::Error::success();
  }

  // Ends with the staging tree as the install directory and the replaced install
  // parked at previous_ ("" on a fresh install). From here on the swap owns the
  // staging tree; a failed swap is settled by the swap's own group and its result is
  // the run's.
  base::Error swapIn() {
    stage_ = "swap";
    const bool previousService = s_.fs.Lstat(base::winpath::Join(installDir_, "kestrovad.exe")).ok();
    if (base::Error err = s_.swap.SwapStagingIntoInstall(staging_, &previous_)) {
      return s_.swap.SettleSwapFailure(
          SwapFailure{base::Errorf("install: swap staging into install: %w", err), previousService,
                      serviceName(), appPath(), log_});
    }
    return base::Error::success();
  }

  // Ends with the new service registered, its version and health proved and the
  // install committed; otherwise the post-swap steps restored the previous install
  // (or their error says they could not), and that error is the run's.
  base::Error registerAndCommit() {
    stage_ = "service registration";
    progress::UpdatePhase(pc_, 5);
    logf("[install] registering %s", serviceName());
    return s_.postSwap.RegisterCheckAndCommit(
        RollRequest{installDir_, serviceName(), kTargetVersion, previous_, opt_.freshDocument, log_});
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
  bool rebootRecommended_ = false;
  std::string previous_;
  bool launchFailed_ = false;
};

}  // namespace

base::Error RunInstall(progress::ProgressController& pc, const InstallSteps& steps,
                       const InstallOptions& options) {
  installRun run(pc, steps, options);
  base::Error err = run.Run();
  run.giveBack(err);
  return err;
}

}  // namespace setup
