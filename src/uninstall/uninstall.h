// The uninstaller: removes the product from the machine in a fixed order (the service
// first, then the running app, the network state the product may have left behind, the
// shortcuts and autostart values, the app's native images, the install folder, the .NET
// download folder, and last the uninstall entry). Every step is best effort: a failure is
// one "[uninstall]" log line and the sequence goes on, so a half-removed product is never
// left behind because of one stubborn piece.
//
//   uninstall::RunDeps deps;
//   deps.log = base::LogTo(base::ProcessLog());
//   deps.disableKillSwitchWFP = ...;  // optional
//   if (auto err = uninstall::Run(deps)) { log "uninstall failed: %v"; exit 1; }
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"
#include "syspaths/installdir.h"

namespace uninstall {

// The names the install gave the product's traces.
inline constexpr const char* kShortcutName = "Kestrova.lnk";
// Below HKEY_LOCAL_MACHINE, in the 64-bit view.
inline constexpr const char* kARPKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";
inline constexpr const char* kServiceVerb = "uninstall";

// The twelve operations of an uninstall, in the order of their slots. runWith calls
// them in its own order (autostart values before the native images). Slots marked
// optional may be empty and are then skipped; an empty required slot is skipped too,
// so a partly wired sequence still removes what it can.
struct Steps {
  std::function<base::Error(const std::string& installDir)> unregisterService;  // required
  std::function<void(const std::string& installDir)> terminateRunningApp;       // required
  std::function<base::Error()> removeLeftoverAdapters;                          // optional
  std::function<void()> disableKillSwitchWFP;                                   // optional
  std::function<void()> restoreNetworkState;                                    // optional
  std::function<base::Error()> removeStartMenuShortcut;                         // required
  std::function<base::Error()> removeDesktopShortcut;                           // optional
  std::function<void(const std::string& installDir)> ngenUninstallApp;          // optional
  std::function<void(const std::string& installDir)> removeInstallDir;          // required
  std::function<base::Error(const std::string& installDir)> removeNetfxDir;     // optional
  std::function<void(const std::string& installDir)> removeAutostartEntries;    // optional
  std::function<base::Error()> removeARPEntry;                                  // required
};

// Runs the steps for installDir, one after another; nothing stops the sequence. The
// shortcut and uninstall-entry failures are logged here, the other steps log their own.
void runWith(const std::string& installDir, const Steps& steps, const base::LogFunc& log);

// Runs the service program's verb (servicectl::ServiceControl::RunServiceVerb).
using VerbFunc = std::function<base::Error(const std::string& exePath, const std::string& verb)>;

// Stops and deletes the service through installDir\kestrovad.exe uninstall. A service
// program that cannot be examined is only logged ("[uninstall] kestrovad not found at
// %q  skipping service removal"); a failing verb is logged as a warning. Never fails.
base::Error unregisterServiceStep(host::FileSystem& fs, const VerbFunc& runVerb,
                                  const std::string& installDir, const base::LogFunc& log);

// Kestrova.lnk in the all-users Programs folder. Failures: "shortcut: all-users Programs
// folder: %w", "remove shortcut %q: %w"; a missing link is logged as already removed.
base::Error RemoveStartMenuShortcut(const syspaths::PathSource& commonPrograms, host::FileSystem& fs,
                                    const base::LogFunc& log);
// Kestrova.lnk on the public desktop: "desktop shortcut: public desktop folder: %w", or
// removeLnkIn's error.
base::Error RemoveDesktopShortcut(const syspaths::PathSource& publicDesktop, host::FileSystem& fs,
                                  const base::LogFunc& log);
// Deletes folder\name: "remove desktop shortcut %q: %w"; missing is logged as already
// removed.
base::Error removeLnkIn(host::FileSystem& fs, const std::string& folder, const std::string& name,
                        const base::LogFunc& log);

// The .NET download folder beside the install (netfx::RemoveDownloadDir); a failure is
// logged as "[uninstall] warning: %v" and returned.
base::Error RemoveNetfxDir(const std::string& installDir,
                           const std::function<base::Error(const std::string&)>& removeAll,
                           const base::LogFunc& log);

// Deletes a registry key below HKEY_LOCAL_MACHINE (64-bit view); the error carries the
// system code (ERROR_FILE_NOT_FOUND for a missing key).
using KeyDeleter = std::function<base::Error(const std::string& keyPath)>;
// Removes the uninstall entry through del. A missing key counts as removed; another
// failure is "delete ARP key %q: %w".
base::Error removeARPEntryWith(const KeyDeleter& del, const base::LogFunc& log);

#ifdef _WIN32
// The production bindings.

base::Error RemoveARPEntry(const base::LogFunc& log);

// What the entry gives the uninstall.
struct RunDeps {
  base::LogFunc log;  // the uninstall's log; the process log when empty
  // Lifts and removes the product's kill-switch filters; skipped when empty.
  std::function<void()> disableKillSwitchWFP;
};

// Every step bound to the running system: the service verb through sc/kestrovad, the
// processes inside the install directory ended, leftover adapters, routes and resolver
// cache, the two shortcuts, the Run values, the native images, the install folder (or
// its queue for the next start), the .NET download folder and the uninstall entry.
Steps ProductionSteps(const RunDeps& deps);

// The uninstall: resolves the install directory (syspaths::InstallDir; its failure is
// the only error), logs "[uninstall] removing Kestrova from %s", runs the production
// steps and logs "[uninstall] complete".
base::Error Run(const RunDeps& deps);
#endif

}  // namespace uninstall
