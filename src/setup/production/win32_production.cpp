#include <windows.h>

#include <cstdio>
#include <thread>

#include "applylock/applylock.h"
#include "applylock/lockfile.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "floorgate/floorgate.h"
#include "freshness/freshness.h"
#include "healthcheck/health.h"
#include "host/fs.h"
#include "instmsg/kinds.h"
#include "instmsg/messagebox.h"
#include "instmsg/messages.h"
#include "killswitch/engine.h"
#include "killswitch/lift.h"
#include "killswitch/records.h"
#include "killswitch/upgradeblock.h"
#include "launch/launch.h"
#include "netfx/testoverride.h"
#include "securefolders/securedir.h"
#include "securefolders/shareddirs.h"
#include "setup/classify.h"
#include "setup/pipeline/pipeline.h"
#include "setup/production/production.h"
#include "setup/setuplog.h"
#include "setup/steps/launch_steps.h"
#include "setup/steps/netfx_steps.h"
#include "setup/steps/preflight_steps.h"
#include "setup/steps/repair_steps.h"
#include "setup/steps/shell_entry_steps.h"
#include "setup/steps/staging_steps.h"
#include "setup/steps/swap_steps.h"
#include "setup/steps/user_steps.h"
#include "setup/ui/window.h"
#include "syspaths/knownfolders.h"
#include "uninstall/uninstall.h"
#include "versions/version.h"

namespace setup {

namespace {

InstanceGuard takeSingleInstance() {
  std::wstring name = base::utf8::Widen(kSingleInstanceMutex);
  // Not owned, default security; the handle stays open until the process ends.
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (h == nullptr) return {false, base::LastSysError()};
  if (GetLastError() == ERROR_ALREADY_EXISTS) return {true, base::Error::success()};
  return {};
}

int checkFloorGate() {
  floorgate::Result verdict = floorgate::Detect();
  base::Stdout()->Write(floorgate::DiagnosticLines(verdict)).error().ignore();
  return verdict.BelowFloor ? 1 : 0;
}

}  // namespace

base::Error RunProductionInstall(progress::ProgressController& pc, const std::string& freshDocument) {
  std::shared_ptr<host::FileSystem> fs = host::NativeFileSystem();
  const base::LogFunc log = base::LogTo(base::ProcessLog());
  auto preflight = SystemPreflightSteps(fs);
  auto dotnet = SystemNetFxSteps();
  auto staging = EmbeddedStagingSteps(*fs, log);
  auto shellEntries = SystemShellEntrySteps(log);
  auto user = SystemUserFacing(log);
  auto repair = SystemRepairSteps(*fs, base::SystemClock(), log);
  // Setup's own kill-switch block over the filtering platform: raised by the swap
  // before the old service stops, released by the health check when it ends (or by a
  // failed swap or a rollback); the lift after a failed rollback releases it first.
  killswitch::SetEngine({[] { return killswitch::AddUpgradeBlock(killswitch::SystemProcs()); },
                         [](const std::string& key) {
                           return killswitch::SubLayerHasFilters(killswitch::SystemProcs(),
                                                                 killswitch::waMustGUID(key));
                         }});
  std::function<void(bool)> releaseBlock = killswitch::ReleaseUpgradeKillSwitchBlock;
  SwapBindings bindings;
  bindings.beginBlock = killswitch::BeginUpgradeKillSwitchBlock;
  bindings.releaseBlock = releaseBlock;
  // The block's fate is the run's journal's (released as healthy at the commit, as
  // failed once the previous service is back), not the health check's.
  bindings.checkHealth = [log](const std::string& service, const std::string& version) {
    return healthcheck::WaitDaemonHealthy(service, version, nullptr, log);
  };
  bindings.launchApp = [log](const std::string& app) { return launch::LaunchDeElevated(app, log); };
  bindings.liftBlock = [releaseBlock] { return killswitch::LiftKillSwitchBlock(releaseBlock); };
  auto swap = SystemSwapSteps(std::move(bindings), log);
  auto launcher = SystemLaunchSteps(log);
  const InstallSteps steps{.preflight = *preflight,
                           .netfx = *dotnet,
                           .repair = *repair,
                           .staging = *staging,
                           .swap = *swap,
                           .postSwap = *swap,
                           .shellEntries = *shellEntries,
                           .launch = *launcher,
                           .user = *user,
                           .fs = *fs};
  return RunInstall(pc, steps, InstallOptions{freshDocument});
}

EntryDeps ProductionDeps() {
  EntryDeps d;
  d.disableOverrides = [] {
    syspaths::AllowInstallDirEnv = false;
    syspaths::AllowServiceNameEnv = false;
    netfx::DisableTestOverride();
  };
  d.decodeTrustedKeys = [] { freshness::EmbeddedVerifier(); };
  d.takeSingleInstance = takeSingleInstance;
  d.errOut = base::Stderr();
  d.checkFloorGate = checkFloorGate;
  d.setupFileLog = [](base::Logger& log) {
    setupFileLog(log, *host::NativeFileSystem(), syspaths::KnownProgramFiles,
                 securefolders::mkdirAdminWindows);
  };
  d.logSystemToolsDir = [](const base::LogFunc& log) { syspaths::LogSystemToolsDir(log); };
  d.runDemoDriver = [](progress::ProgressController& pc) {
    progress::RunDemoDriver(pc, base::SystemClock());
  };
  d.runWindow = [](progress::ProgressController& pc) { return ui::run(pc); };
  d.runInstall = RunProductionInstall;
  d.runUninstall = [] {
    uninstall::RunDeps u;
    u.log = base::LogTo(base::ProcessLog());
    u.disableKillSwitchWFP = [] { killswitch::DisableKillSwitchWFP(); };
    return uninstall::Run(u);
  };
  d.showInstallFailure = [](const base::Error& err) {
    instmsg::Kind kind = Classify(err);
    instmsg::ShowMessageBox(instmsg::kCaption, BodyFor(kind, err), instmsg::IsError(kind),
                            base::LogTo(base::ProcessLog()));
  };
  d.startTask = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  d.uiMainLoop = [] {
    for (;;) Sleep(INFINITE);
  };
  d.exit = [](int code) { base::Exit(code); };
  return d;
}

}  // namespace setup
