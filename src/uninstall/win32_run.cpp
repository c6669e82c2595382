// The uninstall bound to the running system.
#include <memory>

#include "base/fmt.h"
#include "deferdel/remove.h"
#include "host/fs.h"
#include "netfx/ngen.h"
#include "processes/terminate.h"
#include "servicectl/servicectl.h"
#include "syspaths/knownfolders.h"
#include "uninstall/leftovers.h"
#include "uninstall/uninstall.h"

namespace uninstall {

Steps ProductionSteps(const RunDeps& deps) {
  base::LogFunc log = deps.log ? deps.log : base::LogTo(base::ProcessLog());
  Steps s;
  s.unregisterService = [log](const std::string& dir) {
    servicectl::ServiceControl sc(servicectl::ProductionDeps(log));
    return unregisterServiceStep(
        *host::NativeFileSystem(),
        [&sc](const std::string& exe, const std::string& verb) { return sc.RunServiceVerb(exe, verb); }, dir,
        log);
  };
  s.terminateRunningApp = [log](const std::string& dir) {
    processes::EndProcessesUnder(dir, processes::SystemTerminator(log));
  };
  s.removeLeftoverAdapters = [log] {
    ToolEnv env = ProductionToolEnv();
    return RemoveLeftoverAdapters(
        [env](const std::vector<std::string>& args) { return runPnputilUC(env, args); }, log);
  };
  s.disableKillSwitchWFP = deps.disableKillSwitchWFP;
  s.restoreNetworkState = [log] { RestoreNetworkState(ProductionToolEnv(), log); };
  s.removeStartMenuShortcut = [log] {
    return RemoveStartMenuShortcut(syspaths::KnownCommonPrograms, *host::NativeFileSystem(), log);
  };
  s.removeDesktopShortcut = [log] {
    return RemoveDesktopShortcut(syspaths::KnownPublicDesktop, *host::NativeFileSystem(), log);
  };
  s.ngenUninstallApp = [log](const std::string& dir) { netfx::NGenUninstallApp(dir, log); };
  s.removeInstallDir = [log](const std::string& dir) {
    // Whether a new install has taken the folder over is read from the service's state.
    auto sc = std::make_shared<servicectl::ServiceControl>(servicectl::ProductionDeps(log));
    deferdel::ServiceProbe probe = [sc, name = servicectl::ServiceName()] {
      servicectl::ToolOutput out = sc->ProbeScQuery(name);
      return deferdel::ServiceQuery{out.output, out.err, servicectl::ExitCodeOf(out.err)};
    };
    deferdel::RemoveInstallDir(dir, probe, log);
  };
  s.removeNetfxDir = [log](const std::string& dir) { return RemoveNetfxDir(dir, nullptr, log); };
  s.removeAutostartEntries = [log](const std::string& dir) { RemoveAutostartEntries(dir, log); };
  s.removeARPEntry = [log] { return RemoveARPEntry(log); };
  return s;
}

base::Error Run(const RunDeps& deps) {
  base::LogFunc log = deps.log ? deps.log : base::LogTo(base::ProcessLog());
  auto dir = syspaths::InstallDir(syspaths::KnownProgramFiles);
  if (!dir) return dir.error();
  log(base::Sprintf("[uninstall] removing Kestrova from %s", *dir));
  RunDeps bound = deps;
  bound.log = log;
  runWith(*dir, ProductionSteps(bound), log);
  log("[uninstall] complete");
  return base::Error::success();
}

}  // namespace uninstall
