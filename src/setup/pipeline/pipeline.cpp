// The install pipeline's step order, texts and error wrapping.
#include "setup/pipeline/pipeline.h"

#include "base/fmt.h"
#include "base/winpath.h"
#include "instmsg/errors.h"
#include "instmsg/kinds.h"
#include "instmsg/messages.h"

namespace setup {

std::string serviceName() { return "Kestrova Service"; }

std::vector<std::string> InstallSteps::Missing() const {
  std::vector<std::string> out;
  auto need = [&](bool set, const char* name) {
    if (!set) out.push_back(name);
  };
  need(bool(detect), "detect");
  need(bool(installDir), "installDir");
  need(bool(acquireApplyLock), "acquireApplyLock");
  need(bool(versionFromBinary), "versionFromBinary");
  need(bool(versionFromARP), "versionFromARP");
  need(bool(ensureNetFx), "ensureNetFx");
  need(bool(purgePendingDeletes), "purgePendingDeletes");
  need(bool(recoverInterruptedSwap), "recoverInterruptedSwap");
  need(bool(fs), "fs");
  need(bool(removeOrRotate), "removeOrRotate");
  need(bool(removeLegacy), "removeLegacy");
  need(bool(extractPayload), "extractPayload");
  need(bool(verifyPayloadManifest), "verifyPayloadManifest");
  need(bool(swapStagingIntoInstall), "swapStagingIntoInstall");
  need(bool(settleSwapFailure), "settleSwapFailure");
  need(bool(runInstallRoll), "runInstallRoll");
  need(bool(writeARPEntry), "writeARPEntry");
  need(bool(writeStartMenuShortcut), "writeStartMenuShortcut");
  need(bool(writeDesktopShortcut), "writeDesktopShortcut");
  need(bool(ensureSharedLogsDir), "ensureSharedLogsDir");
  need(bool(ngenInstallApp), "ngenInstallApp");
  need(bool(detectNetFxRelease), "detectNetFxRelease");
  need(bool(shellLaunchPreferred), "shellLaunchPreferred");
  need(bool(launchViaShell), "launchViaShell");
  need(bool(launchDeElevated), "launchDeElevated");
  need(bool(showMessageBox), "showMessageBox");
  need(clock != nullptr, "clock");
  need(bool(log), "log");
  return out;
}

namespace {

std::string joinSemicolon(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "; ";
    out += items[i];
  }
  return out;
}

}  // namespace

base::Error RunInstall(progress::ProgressController& pc, const InstallSteps& s) {
  if (auto missing = s.Missing(); !missing.empty()) {
    return base::Errorf("install: this build lacks the step %s", missing.front());
  }
  const base::LogFunc& log = s.log;
  auto logf = [&](std::string_view fmt, const auto&... args) { log(base::Sprintf(fmt, args...)); };

  // 1. Floor gate: nothing is changed and no lock is held yet.
  floorgate::Result verdict = s.detect();
  logf("[install] floor gate: %s", verdict.Reason);
  if (verdict.BelowFloor) return base::New(floorgate::kBelowFloorText);
  if (!verdict.Sha2SigningPresent) {
    logf("[install] warning: %s",
         "Windows 7 SP1 detected, but KB4474419 (the SHA-2 code-signing update) could not be confirmed "
         "installed. "
         "WinTun driver load and the auto-updater's signature verification may fail \u2014 please install "
         "KB4474419.");
  }
  if (verdict.NetFx.Kind == floorgate::PrereqKind::Win8) {
    return base::Make<instmsg::RefusedError>(instmsg::Kind::NetFxWin8, joinSemicolon(verdict.NetFx.Missing),
                                             "");
  }
  if (!verdict.NetFx.Missing.empty()) {
    logf("[install] warning: .NET Framework 4.8 prerequisites not confirmed: %s",
         joinSemicolon(verdict.NetFx.Missing));
  }

  // 2-3.
  progress::UpdatePhase(pc, 0);
  log("[install] preparing");
  base::Result<std::string> dirResult = s.installDir();
  if (!dirResult) return dirResult.error();
  const std::string installDir = *dirResult;
  logf("[install] target: %s", installDir);

  // 4. From here on the lock is released on every way out.
  auto lock = s.acquireApplyLock(installDir);
  if (!lock) {
    logf("[install] apply lock: %v", lock.error());
    return lock.error();
  }
  // Given back when the pipeline returns, after its result is final.
  applylock::ApplyLock held = std::move(*lock);

  // 5.
  if (base::Error err = versions::CheckDowngrade(s.versionFromBinary, s.versionFromARP, kTargetVersion)) {
    logf("[install] refused: %v", err);
    return err;
  }

  // 6-7.
  NetFxRequest netfxReq{base::winpath::Clean(installDir) + ".netfx", progress::netfxPhaseUpdater(pc), log};
  base::Result<bool> netfx = s.ensureNetFx(netfxReq);
  if (!netfx) return base::Make<instmsg::NetFxStepError>(netfx.error(), instmsg::KindFor(verdict.NetFx.Kind));
  const bool rebootRecommended = *netfx;
  progress::UpdatePhase(pc, 0);

  // 8. A restart with deletes still queued would remove the new install.
  if (base::Error err = s.purgePendingDeletes(installDir, log)) {
    logf(
        "[install] cannot clear the previous install's pending reboot-deletes: %v -- restart Windows, then "
        "run "
        "Setup again (a restart with them still queued would delete the new install)",
        err);
    return base::Errorf("install: pending reboot-deletes of the previous install could not be cleared: %w",
                        err);
  }

  // 9.
  if (base::Error err = s.recoverInterruptedSwap(installDir, log)) return err;

  // 10.
  const std::string staging = installDir + ".staging";
  const std::string parked = installDir + ".old";
  for (const std::string& dir : {staging, parked}) {
    auto st = s.fs->Stat(dir);
    if (!st || !st->IsDir()) continue;
    logf("[install] cleaning stale dir %s", dir);
    if (base::Error err = s.removeOrRotate(dir)) {
      return base::Errorf("install: stale dir %q could not be cleared: %w", dir, err);
    }
  }

  // 11.
  progress::UpdatePhase(pc, 1);
  log("[install] removing previous version (legacy migration)");
  if (base::Error err = s.removeLegacy(pc)) logf("[install] warning: legacy migration: %v (continuing)", err);

  // 12-14. A failed extraction or verification leaves no staging tree behind.
  progress::UpdatePhase(pc, 2);
  log("[install] extracting payload to staging dir");
  if (base::Error err = s.extractPayload(staging)) {
    s.fs->RemoveAll(staging).ignore();
    return base::Errorf("install: extract payload: %w", err);
  }
  progress::UpdatePhase(pc, 3);
  log("[install] verifying payload hashes");
  if (base::Error err = s.verifyPayloadManifest(staging)) {
    s.fs->RemoveAll(staging).ignore();
    return base::Errorf("install: payload verification failed: %w", err);
  }
  progress::UpdatePhase(pc, 4);
  log("[install] engine layout OK");

  // 15-16.
  const std::string serviceBinary = base::winpath::Join(installDir, "kestrovad.exe");
  const std::string app = base::winpath::Join(installDir, "app", "Kestrova.exe");
  const bool previousService = s.fs->Lstat(serviceBinary).ok();
  std::string previous;
  if (base::Error err = s.swapStagingIntoInstall(staging, &previous)) {
    return s.settleSwapFailure(SwapFailure{base::Errorf("install: swap staging into install: %w", err),
                                           previousService, serviceName(), app, log});
  }

  // 17.
  progress::UpdatePhase(pc, 5);
  logf("[install] registering %s", serviceName());
  if (base::Error err =
          s.runInstallRoll(RollRequest{installDir, serviceName(), kTargetVersion, previous, log})) {
    return err;
  }

  // 18. Tidiness only: never fails the install.
  progress::UpdatePhase(pc, 6);
  log("[install] writing shortcuts and ARP entry");
  if (base::Error err = s.writeARPEntry(installDir))
    logf("[install] warning: ARP entry failed (non-fatal): %v", err);
  if (base::Error err = s.writeStartMenuShortcut(installDir)) {
    logf("[install] warning: start-menu shortcut failed (non-fatal): %v", err);
  }
  if (base::Error err = s.writeDesktopShortcut(installDir)) {
    logf("[install] warning: desktop shortcut failed (non-fatal): %v", err);
  }
  if (base::Error err = s.ensureSharedLogsDir()) {
    logf(
        "[install] warning: shared logs dir ACL failed (non-fatal, processes fall back to per-user logs): %v",
        err);
  }

  // 19.
  progress::UpdatePhase(pc, 7);
  log("[install] launching Kestrova de-elevated");
  s.ngenInstallApp(installDir);

  // 20. Starting the app elevated is never the fallback.
  bool launchFailed = false;
  base::Result<uint32_t> release48 = s.detectNetFxRelease();
  if (!release48 || *release48 < kMinNetFxRelease) {
    log("[install] warning: .NET Framework 4.8 is not detected -- not launching Kestrova");
  } else {
    bool launched = false;
    if (s.shellLaunchPreferred()) {
      if (base::Error err = s.launchViaShell(app)) {
        logf("[install] warning: shell launch failed (%v) \u2014 trying the token launch", err);
      } else {
        launched = true;
      }
    }
    if (!launched) {
      if (base::Error err = s.launchDeElevated(app)) {
        logf(
            "[install] warning: de-elevated launch failed (%v) -- not starting the app elevated; use the "
            "Kestrova "
            "shortcut",
            err);
        launchFailed = true;
      }
    }
  }

  // 21-22.
  s.clock->Sleep(kClosingPause);
  log("[install] complete");
  if (launchFailed) s.showMessageBox(instmsg::kCaption, instmsg::Body(instmsg::Kind::LaunchFailed), false);
  if (rebootRecommended)
    s.showMessageBox(instmsg::kCaption, instmsg::Body(instmsg::Kind::NetFxRestart), false);
  return base::Error::success();
}

}  // namespace setup
