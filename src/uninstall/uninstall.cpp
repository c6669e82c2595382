// The uninstall sequence and its portable steps.
#include "uninstall/uninstall.h"

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "netfx/ngen.h"
#include "servicectl/servicectl.h"

namespace uninstall {

namespace {

// The steps may be given no log; they then say nothing.
base::LogFunc orDiscard(const base::LogFunc& log) {
  if (log) return log;
  return [](const std::string&) {};
}

}  // namespace

void runWith(const std::string& installDir, const Steps& steps, const base::LogFunc& log) {
  const base::LogFunc logf = orDiscard(log);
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
  // The entry goes last, so an interrupted uninstall can still be started again from
  // Programs and Features.
  if (steps.removeARPEntry) {
    if (auto err = steps.removeARPEntry())
      logf(base::Sprintf("[uninstall] warning: remove ARP key: %v", err));
  }
}

base::Error unregisterServiceStep(host::FileSystem& fs, const VerbFunc& runVerb,
                                  const std::string& installDir, const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  const std::string exe = base::winpath::Join(installDir, servicectl::kServiceExe);
  if (!fs.Stat(exe)) {
    log(base::Sprintf("[uninstall] kestrovad not found at %q  skipping service removal", exe));
    return base::Error::success();
  }
  log("[uninstall] running kestrovad uninstall");
  if (auto err = runVerb(exe, kServiceVerb))
    log(base::Sprintf("[uninstall] warning: service uninstall: %v", err));
  return base::Error::success();
}

base::Error RemoveStartMenuShortcut(const syspaths::PathSource& commonPrograms, host::FileSystem& fs,
                                    const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  auto folder = commonPrograms();
  if (!folder) return base::Errorf("shortcut: all-users Programs folder: %w", folder.error());
  const std::string link = base::winpath::Join(*folder, kShortcutName);
  if (auto err = fs.Remove(link)) {
    if (base::Is(err, base::ErrNotExist)) {
      log("[uninstall] shortcut not found  already removed");
      return base::Error::success();
    }
    return base::Errorf("remove shortcut %q: %w", link, err);
  }
  log(base::Sprintf("[uninstall] shortcut removed: %s", link));
  return base::Error::success();
}

base::Error RemoveDesktopShortcut(const syspaths::PathSource& publicDesktop, host::FileSystem& fs,
                                  const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  auto folder = publicDesktop();
  if (!folder) return base::Errorf("desktop shortcut: public desktop folder: %w", folder.error());
  return removeLnkIn(fs, *folder, kShortcutName, log);
}

base::Error removeLnkIn(host::FileSystem& fs, const std::string& folder, const std::string& name,
                        const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  const std::string link = base::winpath::Join(folder, name);
  if (auto err = fs.Remove(link)) {
    if (base::Is(err, base::ErrNotExist)) {
      log("[uninstall] desktop shortcut not found  already removed");
      return base::Error::success();
    }
    return base::Errorf("remove desktop shortcut %q: %w", link, err);
  }
  log(base::Sprintf("[uninstall] desktop shortcut removed: %s", link));
  return base::Error::success();
}

base::Error RemoveNetfxDir(const std::string& installDir,
                           const std::function<base::Error(const std::string&)>& removeAll,
                           const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
  auto err = netfx::RemoveDownloadDir(installDir, removeAll, log);
  if (err) log(base::Sprintf("[uninstall] warning: %v", err));
  return err;
}

base::Error removeARPEntryWith(const KeyDeleter& del, const base::LogFunc& logIn) {
  const base::LogFunc log = orDiscard(logIn);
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
