#include <windows.h>

#include <cstdio>
#include <thread>

#include "applylock/applylock.h"
#include "applylock/lockfile.h"
#include "base/fmt.h"
#include "base/process.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "embed/embed.h"
#include "floorgate/floorgate.h"
#include "host/fs.h"
#include "instmsg/kinds.h"
#include "instmsg/messagebox.h"
#include "instmsg/messages.h"
#include "manifest/manifests.h"
#include "netfx/release.h"
#include "netfx/testoverride.h"
#include "securefolders/shareddirs.h"
#include "setup/classify.h"
#include "setup/production/production.h"
#include "setup/setuplog.h"
#include "setup/ui/window.h"
#include "syspaths/knownfolders.h"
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

base::Error unavailable(const char* step) { return base::Errorf("%s: not available in this build", step); }

int checkFloorGate() {
  floorgate::Result verdict = floorgate::Detect();
  base::Stdout()->Write(floorgate::DiagnosticLines(verdict)).error().ignore();
  return verdict.BelowFloor ? 1 : 0;
}

}  // namespace

InstallSteps ProductionInstallSteps() {
  InstallSteps s;
  std::shared_ptr<host::FileSystem> fs = host::NativeFileSystem();
  base::LogFunc log = base::LogTo(base::ProcessLog());
  s.log = log;
  s.clock = &base::SystemClock();
  s.fs = fs;
  s.detect = [] { return floorgate::Detect(); };
  s.installDir = [] { return syspaths::InstallDir(); };
  s.acquireApplyLock = [](const std::string& dir) {
    return applylock::AcquireApplyLock(dir, applylock::TryLockFile, kApplyLockWait);
  };
  versions::BinaryProbe probe{[] { return syspaths::InstallDir(); }, fs, base::SystemRunner(),
                              &base::SystemClock()};
  s.versionFromBinary = [probe] { return versions::InstalledVersionFromBinary(probe); };
  s.versionFromARP = [] { return versions::InstalledVersionFromARP(); };
  s.detectNetFxRelease = [] { return netfx::DetectRelease(netfx::ReadReleaseOS); };
  // Until the download-and-install step exists, a machine that already has .NET
  // Framework 4.8 passes and any other stops the install before anything changes.
  s.ensureNetFx = [](const NetFxRequest& req) -> base::Result<bool> {
    auto rel = netfx::DetectRelease(netfx::ReadReleaseOS);
    if (rel && *rel >= netfx::kRelease48) {
      req.logf(base::Sprintf("netfx: .NET Framework 4.8 present (Release=%d)", *rel));
      return false;
    }
    return unavailable("installing .NET Framework 4.8");
  };
  // Failing here would tell the user to restart Windows, which would not help: the
  // step is skipped visibly instead, and the install stops at the next step, before
  // anything on the system has changed.
  s.purgePendingDeletes = [](const std::string&, const base::LogFunc& log) {
    log("[install] pending reboot-deletes: not checked (not available in this build)");
    return base::Error::success();
  };
  s.recoverInterruptedSwap = [](const std::string&, const base::LogFunc&) {
    return unavailable("recovering an interrupted swap");
  };
  s.removeOrRotate = [](const std::string&) { return unavailable("removing a stale directory"); };
  s.removeLegacy = [](progress::ProgressController&) { return unavailable("legacy migration"); };
  s.extractPayload = [fs](const std::string& staging) { return embed::ExtractPayload(*fs, staging); };
  s.verifyPayloadManifest = [fs, log](const std::string& staging) {
    return manifest::VerifyPayloadManifest(*fs, staging, log);
  };
  s.swapStagingIntoInstall = [](const std::string&, std::string*) { return unavailable("the swap"); };
  s.settleSwapFailure = [](const SwapFailure& f) { return f.err; };
  s.runInstallRoll = [](const RollRequest&) { return unavailable("service registration and health check"); };
  s.writeARPEntry = [](const std::string&) { return unavailable("the uninstall entry"); };
  s.writeStartMenuShortcut = [](const std::string&) { return unavailable("the start-menu shortcut"); };
  s.writeDesktopShortcut = [](const std::string&) { return unavailable("the desktop shortcut"); };
  s.ensureSharedLogsDir = []() -> base::Error {
    auto data = syspaths::KnownProgramData();
    if (!data) return data.error();
    return securefolders::EnsureSharedLogsDir(*data + "\\Kestrova\\logs");
  };
  s.ngenInstallApp = [](const std::string&) {};
  s.shellLaunchPreferred = [] { return false; };
  s.launchViaShell = [](const std::string&) { return unavailable("the shell launch"); };
  s.launchDeElevated = [](const std::string&) { return unavailable("the de-elevated launch"); };
  s.showMessageBox = [log](const std::string& caption, const std::string& body, bool isError) {
    instmsg::ShowMessageBox(caption, body, isError, log);
  };
  return s;
}

EntryDeps ProductionDeps() {
  EntryDeps d;
  d.disableOverrides = [] {
    syspaths::AllowInstallDirEnv = false;
    syspaths::AllowServiceNameEnv = false;
    netfx::DisableTestOverride();
  };
  d.takeSingleInstance = takeSingleInstance;
  d.errOut = base::Stderr();
  d.checkFloorGate = checkFloorGate;
  d.setupFileLog = [](base::Logger& log) {
    setupFileLog(log, *host::NativeFileSystem(), syspaths::KnownProgramFiles);
  };
  d.logSystemToolsDir = [](const base::LogFunc& log) { syspaths::LogSystemToolsDir(log); };
  d.runDemoDriver = [](progress::ProgressController& pc) {
    progress::RunDemoDriver(pc, base::SystemClock());
  };
  d.runWindow = [](progress::ProgressController& pc) { return ui::run(pc); };
  d.runInstall = [](progress::ProgressController& pc) { return RunInstall(pc, ProductionInstallSteps()); };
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
