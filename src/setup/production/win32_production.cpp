#include <windows.h>
#include <wtsapi32.h>

#include <cstdio>
#include <thread>

#include "applylock/applylock.h"
#include "applylock/lockfile.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_sysdll.h"
#include "floorgate/floorgate.h"
#include "freshness/freshness.h"
#include "healthcheck/health.h"
#include "host/fs.h"
#include "instmsg/kinds.h"
#include "instmsg/messagebox.h"
#include "instmsg/messages.h"
#include "kestrova/settings.h"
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

// A GUI program started from a console gets no standard streams; the usage and the
// floor-gate verdict then go to the console of the program that started Setup. Streams
// a caller redirected (a pipe, a file) are kept.
void attachConsole() {
  auto connected = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
  };
  bool out = connected(STD_OUTPUT_HANDLE);
  bool err = connected(STD_ERROR_HANDLE);
  if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* f = nullptr;
  if (!out) freopen_s(&f, "CONOUT$", "wb", stdout);
  if (!err) freopen_s(&f, "CONOUT$", "wb", stderr);
}

// Nobody can answer a window or a box in session 0 (services, and a deployment tool
// running Setup as SYSTEM) or on a window station that is not visible.
bool interactiveDesktop() {
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0) return false;
  USEROBJECTFLAGS flags{};
  HWINSTA station = GetProcessWindowStation();
  if (station && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
      !(flags.dwFlags & WSF_VISIBLE)) {
    return false;
  }
  return true;
}

// Whether a user is signed in to an active session (at the console or remotely), whom
// the app could be started for.
// wtsapi32.dll is no KnownDLL: loaded from the system directory at run time, never
// from beside the elevated Setup.
BOOL enumerateSessions(WTS_SESSION_INFOW** sessions, DWORD* count) {
  return base::win::CallSystem<decltype(&::WTSEnumerateSessionsW), FALSE>(
      L"wtsapi32.dll", "WTSEnumerateSessionsW", WTS_CURRENT_SERVER_HANDLE, DWORD{0}, DWORD{1}, sessions,
      count);
}
BOOL querySessionUser(DWORD session, wchar_t** user, DWORD* bytes) {
  return base::win::CallSystem<decltype(&::WTSQuerySessionInformationW), FALSE>(
      L"wtsapi32.dll", "WTSQuerySessionInformationW", WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, user,
      bytes);
}
void freeSessionMemory(void* p) {
  if (auto fn = base::win::SystemProc<decltype(&::WTSFreeMemory)>(L"wtsapi32.dll", "WTSFreeMemory")) fn(p);
}

bool userSignedIn() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  // When the sessions cannot be listed, assume someone is there: the launch then
  // decides as it does in an attended run.
  if (!enumerateSessions(&sessions, &count)) return true;
  bool found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    if (sessions[i].State != WTSActive || sessions[i].SessionId == 0) continue;
    wchar_t* user = nullptr;
    DWORD bytes = 0;
    if (querySessionUser(sessions[i].SessionId, &user, &bytes)) {
      found = user && user[0] != L'\0';
      freeSessionMemory(user);
    }
  }
  freeSessionMemory(sessions);
  return found;
}

RunFacts runFacts() {
  RunFacts f;
  f.Version = KV_TARGET_VERSION;
  f.BuildKind = KV_BUILD_KIND;
  f.CommandLine = base::utf8::Narrow(GetCommandLineW());
  floorgate::OSVersion v = floorgate::ReadOSVersion();
  f.Windows = base::Sprintf("%d.%d.%d", v.Major, v.Minor, v.Build);
  if (v.ServicePackMajor) f.Windows += base::Sprintf(" Service Pack %d", v.ServicePackMajor);
  if (v.ProductType != 1) f.Windows += " (server)";
  return f;
}

}  // namespace

base::Error RunProductionInstall(progress::ProgressController& pc, const std::string& freshDocument,
                                 InstallReport* unattended) {
  std::shared_ptr<host::FileSystem> fs = host::NativeFileSystem();
  base::Clock& clock = base::SystemClock();
  const base::LogFunc log = base::LogTo(base::ProcessLog());
  auto preflight = SystemPreflightSteps(fs, clock);
  auto dotnet = SystemNetFxSteps(fs, clock);
  auto staging = EmbeddedStagingSteps(*fs, log);
  auto shellEntries = SystemShellEntrySteps(fs, log);
  auto user = SystemUserFacing(clock, log);
  auto repair = SystemRepairSteps(fs, clock, log);
  // Setup's own kill-switch block over the filtering platform: raised by the swap
  // before the old service stops, released by the health check when it ends (or by a
  // failed swap or a rollback); the lift after a failed rollback releases it first.
  killswitch::SetEngine({[] { return killswitch::AddUpgradeBlock(killswitch::SystemProcs()); },
                         [](const std::string& key) {
                           return killswitch::SubLayerHasFilters(killswitch::SystemProcs(),
                                                                 killswitch::MustGUID(key));
                         }});
  std::function<void(bool)> releaseBlock = [fs, &clock](bool healthy) {
    killswitch::ReleaseUpgradeKillSwitchBlock(fs, clock, healthy);
  };
  SwapBindings bindings;
  bindings.beginBlock = [fs, &clock](const std::string& installDir) {
    killswitch::BeginUpgradeKillSwitchBlock(fs, clock, installDir);
  };
  bindings.releaseBlock = releaseBlock;
  bindings.extendBlock = [fs, &clock] { killswitch::ExtendUpgradeKillSwitchBlock(fs, clock); };
  // The block's fate is the run's journal's (released as healthy at the commit, as
  // failed once the previous service is back), not the health check's.
  bindings.checkHealth = [fs, &clock, log](const std::string& service, const std::string& version) {
    return healthcheck::WaitDaemonHealthy(fs, clock, service, version, nullptr, log);
  };
  bindings.launchApp = [&clock, log](const std::string& app) {
    return launch::LaunchDeElevated(clock, app, log);
  };
  bindings.liftBlock = [fs, &clock, releaseBlock] {
    return killswitch::LiftKillSwitchBlock(killswitch::SystemDeps(fs, clock, releaseBlock));
  };
  auto swap = SystemSwapSteps(std::move(bindings), fs, clock, log);
  auto launcher = SystemLaunchSteps(*fs, clock, log);
  // Unattended: the boxes logged instead of shown, the launch skipped without a user.
  std::unique_ptr<UserFacing> quietUser;
  std::unique_ptr<LaunchSteps> quietLauncher;
  if (unattended) {
    quietUser = UnattendedUser(*user, *unattended);
    quietLauncher = UnattendedLaunch(*launcher, userSignedIn, *unattended, log);
  }
  const InstallSteps steps{.preflight = *preflight,
                           .netfx = *dotnet,
                           .repair = *repair,
                           .staging = *staging,
                           .swap = *swap,
                           .postSwap = *swap,
                           .shellEntries = *shellEntries,
                           .launch = unattended ? *quietLauncher : *launcher,
                           .user = unattended ? *quietUser : *user,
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
    SetupFileLog(log, *host::NativeFileSystem(), syspaths::KnownProgramFiles,
                 securefolders::MkdirAdminWindows);
  };
  d.logSystemToolsDir = [](const base::LogFunc& log) { syspaths::LogSystemToolsDir(log); };
  d.runDemoDriver = [](progress::ProgressController& pc) {
    progress::RunDemoDriver(pc, base::SystemClock());
  };
  d.runWindow = [](progress::ProgressController& pc) { return ui::Run(pc, base::SystemClock()); };
  d.runInstall = [](progress::ProgressController& pc, const std::string& fresh) {
    return RunProductionInstall(pc, fresh);
  };
  d.runUninstall = [] {
    return uninstall::Run(uninstall::ProductionRunDeps(host::NativeFileSystem(), base::SystemClock(),
                                                       base::LogTo(base::ProcessLog())));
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
  d.attachConsole = attachConsole;
  d.interactiveDesktop = interactiveDesktop;
  d.runFacts = runFacts;
  d.runUnattendedInstall = [](progress::ProgressController& pc, const std::string& fresh,
                              InstallReport& report) { return RunProductionInstall(pc, fresh, &report); };
  return d;
}

}  // namespace setup
