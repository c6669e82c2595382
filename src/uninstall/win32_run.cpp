// The uninstall bound to the running system.
#include <memory>

#include "applylock/lockfile.h"
#include "base/context.h"
#include "base/fmt.h"
#include "deferdel/remove.h"
#include "host/fs.h"
#include "killswitch/lift.h"
#include "netfx/ngen.h"
#include "processes/terminate.h"
#include "servicectl/servicectl.h"
#include "syspaths/knownfolders.h"
#include "uninstall/leftovers.h"
#include "uninstall/uninstall.h"

namespace uninstall {

namespace {

// The service through sc.exe and taskkill, every run with its deadline.
ServiceOps serviceOps(servicectl::ServiceControl& sc, const std::string& name) {
  // The closures hold sc by reference, so the returned ops must not outlive it; the step that uses
  // them builds sc within the same call. The name is copied where a closure needs it.
  ServiceOps ops;
  ops.name = name;
  ops.runVerb = [&sc](const std::string& exe, const std::string& verb) {
    return sc.RunServiceVerb(exe, verb);
  };
  ops.query = [&sc, name] { return sc.ProbeScQuery(name); };
  ops.stop = [&sc, name] { sc.StopService(name); };
  ops.waitStopped = [&sc, name](base::Duration d) {
    return sc.WaitServiceStopped(sc.ScQuery(), name, d, servicectl::kPollInterval);
  };
  // Looks the process number up afresh at each call, then ends that process by force; for process
  // 4120 the arguments are /F /PID 4120. If the lookup or the check fails, an error goes back and
  // taskkill is not started.
  ops.endProcess = [&sc, name]() -> base::Error {
    auto pid = sc.GetSwapServicePID(name);
    if (!pid) return base::Errorf("sc queryex %q gave no process number", name);
    // A number the service no longer holds may be another program's by now.
    if (!sc.VerifyPIDIsKestrovad(*pid))
      return base::Errorf("process %d is not %s", *pid, servicectl::kServiceExe);
    return sc
        .RunTool(base::Context::Background(), servicectl::kTaskkillTool,
                 {"/F", "/PID", base::Sprintf("%d", *pid)}, servicectl::Output::Log)
        .err;
  };
  ops.remove = [&sc, name] {
    return sc.RunTool(base::Context::Background(), servicectl::kScTool, {"delete", name},
                      servicectl::Output::Log);
  };
  return ops;
}

}  // namespace

// Builds the closures and runs none of them. Those that need the file system share ownership of
// it, but the clock is held by reference, so deps.clock must be non-null and must outlive the
// returned Steps.
Steps ProductionSteps(const RunDeps& deps) {
  base::LogFunc log = deps.log ? deps.log : base::LogTo(base::ProcessLog());
  std::shared_ptr<host::FileSystem> fs = deps.fs;
  base::Clock& clock = *deps.clock;
  Steps s;
  s.unregisterService = [fs, &clock, log](const std::string& dir) {
    // This local stays alive until unregisterServiceStep has returned, which the references inside
    // serviceOps depend on.
    servicectl::ServiceControl sc(servicectl::ProductionDeps(fs, clock, log));
    return unregisterServiceStep(*fs, serviceOps(sc, servicectl::ServiceName()), dir, log);
  };
  s.terminateRunningApp = [fs, &clock, log](const std::string& dir) {
    processes::EndProcessesUnder(dir, processes::SystemTerminator(fs, clock, log));
  };
  s.removeLeftoverAdapters = [log] {
    // The tool environment is worked out once and copied into the runner, so the pnputil runs of
    // one removal share it.
    ToolEnv env = ProductionToolEnv();
    return RemoveLeftoverAdapters(
        [env](const std::vector<std::string>& args) { return runPnputil(env, args); }, log);
  };
  s.disableKillSwitchWFP = deps.disableKillSwitchWFP;
  s.restoreNetworkState = [log] { RestoreNetworkState(ProductionToolEnv(), log); };
  s.removeStartMenuShortcut = [fs, log] {
    return RemoveStartMenuShortcut(syspaths::KnownCommonPrograms, *fs, log);
  };
  s.removeDesktopShortcut = [fs, log] {
    return RemoveDesktopShortcut(syspaths::KnownPublicDesktop, *fs, log);
  };
  s.removeAutostartEntries = [log](const std::string& dir) { RemoveAutostartEntries(dir, log); };
  s.ngenUninstallApp = [fs, &clock, log](const std::string& dir) {
    netfx::NGenUninstallApp(*fs, clock, dir, log);
  };
  s.removeInstallDir = [fs, &clock, log](const std::string& dir) {
    // Whether a new install has taken the folder over is read from the service's state.
    auto sc = std::make_shared<servicectl::ServiceControl>(servicectl::ProductionDeps(fs, clock, log));
    // The probe shares ownership of sc, so it stays usable even if it is kept beyond this call.
    // The exit code is derived from the error of the same query, so all three values describe one
    // moment.
    deferdel::ServiceProbe probe = [sc, name = servicectl::ServiceName()] {
      servicectl::ToolOutput out = sc->ProbeScQuery(name);
      return deferdel::ServiceQuery{out.output, out.err, servicectl::ExitCodeOf(out.err)};
    };
    deferdel::RemoveInstallDir(fs, clock, dir, probe, log);
  };
  s.removeNetfxDir = [fs, log](const std::string& dir) {
    return RemoveNetfxDir(
        dir, [fs](const std::string& p) { return fs->RemoveAll(p); }, log);
  };
  s.removeInstallState = [fs, log](const std::string& dir) {
    auto programData = syspaths::KnownProgramData();
    // A failed ProgramData lookup costs a warning, not the step: the removal still runs, with an
    // empty path in that place.
    if (!programData) log(base::Sprintf("[uninstall] warning: ProgramData folder: %v", programData.error()));
    removeInstallStateWith(*fs, dir, programData ? *programData : "", applylock::TryLockFile, log);
  };
  s.stillRunning = [fs, &clock, log](const std::string& dir) {
    servicectl::ServiceControl sc(servicectl::ProductionDeps(fs, clock, log));
    return describeStillRunning(sc.ProbeScQuery(servicectl::ServiceName()),
                                processes::RunningUnder(dir, processes::SystemProcesses()));
  };
  s.removeARPEntry = [log] { return RemoveARPEntry(log); };
  return s;
}

RunDeps ProductionRunDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log) {
  RunDeps u;
  u.log = std::move(log);
  u.fs = std::move(fs);
  u.clock = &clock;
  // The capture copies u.fs because the fs parameter has been moved from by now; capturing the
  // parameter would give a null pointer.
  u.disableKillSwitchWFP = [fs = u.fs, &clock] {
    killswitch::DisableKillSwitchWFP(killswitch::SystemDeps(fs, clock));
  };
  return u;
}

base::Error Run(const RunDeps& deps) {
  // Checked first because ProductionSteps dereferences the clock while it builds the steps.
  if (!deps.fs || !deps.clock) return base::New("uninstall: RunDeps.fs and RunDeps.clock are required");
  base::LogFunc log = deps.log ? deps.log : base::LogTo(base::ProcessLog());
  auto dir = syspaths::InstallDir(syspaths::KnownProgramFiles);
  if (!dir) return dir.error();
  log(base::Sprintf("[uninstall] removing Kestrova from %s", *dir));
  RunDeps bound = deps;
  // Hands on the log chosen above, so the steps and this function write to the same place even
  // when deps.log is empty.
  bound.log = log;
  if (base::Error err = runWith(*dir, ProductionSteps(bound), log)) return err;
  log("[uninstall] complete");
  return base::Error::success();
}

}  // namespace uninstall
