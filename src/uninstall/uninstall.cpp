// The uninstall sequence and its portable steps.
#include "uninstall/uninstall.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "netfx/ngen.h"
#include "servicectl/scoutput.h"
#include "servicectl/servicectl.h"
#include "upgrade/record.h"

namespace uninstall {

base::Error runWith(const std::string& installDir, const Steps& steps, const base::LogFunc& log) {
  const base::LogFunc logf = base::OrDiscard(log);
  // The service first: while it runs it would restart the app and re-arm its filters.
  if (steps.unregisterService) steps.unregisterService(installDir).ignore();  // logs by itself
  if (steps.terminateRunningApp) steps.terminateRunningApp(installDir);
  if (steps.removeLeftoverAdapters) steps.removeLeftoverAdapters().ignore();
  if (steps.disableKillSwitchWFP) steps.disableKillSwitchWFP();
  if (steps.restoreNetworkState) steps.restoreNetworkState();
  if (steps.removeStartMenuShortcut) {
    if (auto err = steps.removeStartMenuShortcut())
      logf(base::Sprintf("[uninstall] warning: remove shortcut: %v", err));
  }
  if (steps.removeDesktopShortcut) {
    if (auto err = steps.removeDesktopShortcut()) {
      logf(base::Sprintf("[uninstall] warning: remove desktop shortcut: %v", err));
    }
  }
  // Autostart values go before the files: a sign-in between here and the folder's
  // removal at the next start must not launch a half-deleted app.
  if (steps.removeAutostartEntries) steps.removeAutostartEntries(installDir);
  // The native images are released while the app's assemblies are still on disk.
  if (steps.ngenUninstallApp) steps.ngenUninstallApp(installDir);
  if (steps.removeInstallDir) steps.removeInstallDir(installDir);
  if (steps.removeNetfxDir) steps.removeNetfxDir(installDir).ignore();
  if (steps.removeInstallState) steps.removeInstallState(installDir);
  // A product that still runs keeps its entry: without it nothing could uninstall it.
  if (steps.stillRunning) {
    if (std::string what = steps.stillRunning(installDir); !what.empty()) {
      logf(
          base::Sprintf("[uninstall] Kestrova is still running (%s): the uninstall entry stays so that the "
                        "uninstall can be run again",
                        what));
      return base::Errorf("uninstall incomplete: Kestrova is still running (%s); the uninstall entry is kept",
                          what);
    }
  }
  // The entry goes last, so an interrupted uninstall can still be started again from
  // Programs and Features.
  if (steps.removeARPEntry) {
    if (auto err = steps.removeARPEntry())
      logf(base::Sprintf("[uninstall] warning: remove ARP key: %v", err));
  }
  return base::Error::success();
}

base::Error unregisterServiceStep(host::FileSystem& fs, const ServiceOps& ops, const std::string& installDir,
                                  const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  const std::string exe = base::winpath::Join(installDir, servicectl::kServiceExe);
  if (!fs.Stat(exe)) {
    // A broken install still has its registration: the service manager removes it.
    log(base::Sprintf(
        "[uninstall] kestrovad not found at %q  removing the service through the service manager", exe));
  } else {
    log("[uninstall] running kestrovad uninstall");
    base::Error err = ops.runVerb ? ops.runVerb(exe, kServiceVerb) : base::New("no service verb runner");
    if (!err) return base::Error::success();
    log(base::Sprintf("[uninstall] warning: service uninstall: %v", err));
  }

  servicectl::ToolOutput q = ops.query();
  servicectl::Classified c = servicectl::ClassifyScQuery(q.output, q.err);
  if (c.state == servicectl::ScState::Absent) {
    log(base::Sprintf("[uninstall] service %q is not registered", ops.name));
    return base::Error::success();
  }
  bool stopped = c.state == servicectl::ScState::Stopped;
  if (c.state == servicectl::ScState::Unknown)
    log(base::Sprintf("[uninstall] warning: service %q: %v (stopping it anyway)", ops.name, c.err));
  if (!stopped) {
    log(base::Sprintf("[uninstall] stopping service %q (up to %s)", ops.name, kServiceStopWait));
    ops.stop();
    stopped = ops.waitStopped(kServiceStopWait);
    if (!stopped) {
      log(base::Sprintf("[uninstall] service %q did not stop within %s: ending its process", ops.name,
                        kServiceStopWait));
      if (base::Error err = ops.endProcess())
        log(base::Sprintf("[uninstall] warning: end the process of service %q: %v", ops.name, err));
      stopped = ops.waitStopped(kServiceEndedWait);
    }
  }
  // Deleting a registration whose service still runs only marks it; the manager
  // removes it once the process is gone.
  servicectl::ToolOutput del = ops.remove();
  if (!del.err || servicectl::ExitCodeOf(del.err) == kErrServiceMarkedForDelete) {
    log(base::Sprintf("[uninstall] service %q removed through the service manager (sc delete)", ops.name));
  } else if (servicectl::ExitCodeOf(del.err) == servicectl::kErrServiceDoesNotExist) {
    log(base::Sprintf("[uninstall] service %q is not registered", ops.name));
  } else {
    log(base::Sprintf("[uninstall] warning: sc delete %q: %v", ops.name, del.err));
  }
  if (!stopped) return base::Errorf("service %q is still running", ops.name);
  return base::Error::success();
}

std::string describeStillRunning(const servicectl::ToolOutput& query,
                                 const std::vector<std::string>& processes) {
  std::vector<std::string> parts;
  servicectl::Classified c = servicectl::ClassifyScQuery(query.output, query.err);
  if (c.state == servicectl::ScState::Active) parts.push_back("its service is active");
  if (!processes.empty())
    parts.push_back("still running from the install folder: " + base::Join(processes, ", "));
  return base::Join(parts, "; ");
}

void removeInstallStateWith(host::FileSystem& fs, const std::string& installDir,
                            const std::string& programData, const applylock::LockPrimitive& lock,
                            const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  const std::string lockPath = applylock::ApplyLockPath(installDir);
  // Taking the lock makes its file: only one an install left is worth a log line.
  const bool lockExisted = fs.Lstat(lockPath).ok();
  auto held = lock ? lock(lockPath) : base::Result<applylock::ApplyLock>(base::New("no lock primitive"));
  if (!held) {
    // Another installer or the updater is at work: its record and state are its own.
    log(base::Sprintf("[uninstall] apply lock: %v: leaving the commit record and the service state alone",
                      held.error()));
    return;
  }
  auto remove = [&](const std::string& path, bool tree) {
    base::Error err = tree ? fs.RemoveAll(path) : fs.Remove(path);
    if (!err) {
      log(base::Sprintf("[uninstall] removed %s", path));
    } else if (!base::Is(err, base::ErrNotExist)) {
      log(base::Sprintf("[uninstall] warning: remove %s: %v", path, err));
    }
  };
  // RemoveAll answers success for a path that is not there; only what exists is logged.
  auto exists = [&](const std::string& path) { return fs.Lstat(path).ok(); };
  const std::string record = upgrade::RecordPath(base::winpath::Clean(installDir));
  if (exists(record)) remove(record, false);
  if (!programData.empty()) {
    const std::string product = base::winpath::Join(programData, "Kestrova");
    const std::string state = base::winpath::Join(product, "state");
    if (exists(state)) remove(state, true);
    // The product folder goes only when nothing else is in it.
    if (auto left = fs.ReadDir(product); left && left->empty()) remove(product, false);
  }
  held->Release();
  if (lockExisted) {
    remove(lockPath, false);
  } else {
    fs.Remove(lockPath).ignore();
  }
}

base::Error RemoveStartMenuShortcut(const syspaths::PathSource& commonPrograms, host::FileSystem& fs,
                                    const base::LogFunc& log) {
  auto folder = commonPrograms();
  if (!folder) return base::Errorf("shortcut: all-users Programs folder: %w", folder.error());
  return removeLnkIn(fs, *folder, kShortcutName, "shortcut", log);
}

base::Error RemoveDesktopShortcut(const syspaths::PathSource& publicDesktop, host::FileSystem& fs,
                                  const base::LogFunc& log) {
  auto folder = publicDesktop();
  if (!folder) return base::Errorf("desktop shortcut: public desktop folder: %w", folder.error());
  return removeLnkIn(fs, *folder, kShortcutName, "desktop shortcut", log);
}

base::Error removeLnkIn(host::FileSystem& fs, const std::string& folder, const std::string& name,
                        const std::string& what, const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  const std::string link = base::winpath::Join(folder, name);
  if (auto err = fs.Remove(link)) {
    if (base::Is(err, base::ErrNotExist)) {
      log(base::Sprintf("[uninstall] %s not found  already removed", what));
      return base::Error::success();
    }
    return base::Errorf("remove %s %q: %w", what, link, err);
  }
  log(base::Sprintf("[uninstall] %s removed: %s", what, link));
  return base::Error::success();
}

base::Error RemoveNetfxDir(const std::string& installDir,
                           const std::function<base::Error(const std::string&)>& removeAll,
                           const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  auto err = netfx::RemoveDownloadDir(installDir, removeAll, log);
  if (err) log(base::Sprintf("[uninstall] warning: %v", err));
  return err;
}

base::Error removeARPEntryWith(const KeyDeleter& del, const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  if (auto err = del(kARPKey)) {
    if (base::SysCode(err) == base::win32err::kFileNotFound) {
      log("[uninstall] ARP key not found  already removed");
      return base::Error::success();
    }
    return base::Errorf("delete ARP key %q: %w", std::string(kARPKey), err);
  }
  log(base::Sprintf("[uninstall] ARP key removed: %s", kARPKey));
  return base::Error::success();
}

}  // namespace uninstall
