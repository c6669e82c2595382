// The uninstaller: removes the product from the machine in a fixed order (the service
// first, then the running app, the network state the product may have left behind, the
// shortcuts and autostart values, the app's native images, the install folder, the .NET
// download folder, and last the uninstall entry). Every step is best effort: a failure is
// one "[uninstall]" log line and the sequence goes on, so a half-removed product is never
// left behind because of one stubborn piece.
//
//   uninstall::RunDeps deps;
//   deps.log = base::LogTo(base::ProcessLog());
//   deps.fs = fs;
//   deps.clock = &clock;
//   deps.disableKillSwitchWFP = ...;  // optional
//   if (auto err = uninstall::Run(deps)) { log "uninstall failed: %v"; exit 1; }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "applylock/applylock.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"
#include "servicectl/servicectl.h"
#include "syspaths/installdir.h"

namespace uninstall {

// The names the install gave the product's traces.
inline constexpr const char* kShortcutName = "Kestrova.lnk";
// Below HKEY_LOCAL_MACHINE, in the 64-bit view.
inline constexpr const char* kARPKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";
inline constexpr const char* kServiceVerb = "uninstall";

// The twelve operations of an uninstall and the two checks beside them, in the order
// runWith calls them (the autostart values before the native images). Slots marked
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
  std::function<void(const std::string& installDir)> removeAutostartEntries;    // optional
  std::function<void(const std::string& installDir)> ngenUninstallApp;          // optional
  std::function<void(const std::string& installDir)> removeInstallDir;          // required
  std::function<base::Error(const std::string& installDir)> removeNetfxDir;     // optional
  // The commit record, apply lock file and service state an install leaves outside
  // the folder; runs after the folder, before the entry. Optional.
  std::function<void(const std::string& installDir)> removeInstallState;
  // What still runs of the product when everything else ran ("" when nothing): then
  // the uninstall entry stays, so that the user can uninstall again. Optional.
  std::function<std::string(const std::string& installDir)> stillRunning;
  std::function<base::Error()> removeARPEntry;  // required
};

// Runs the steps for installDir, one after another; nothing stops the sequence. The
// shortcut and uninstall-entry failures are logged here, the other steps log their own.
// When stillRunning names something, the uninstall entry is kept and the error is
// "uninstall incomplete: Kestrova is still running (%s); the uninstall entry is kept".
base::Error runWith(const std::string& installDir, const Steps& steps, const base::LogFunc& log);

// Runs the service program's verb (servicectl::ServiceControl::RunServiceVerb).
using VerbFunc = std::function<base::Error(const std::string& exePath, const std::string& verb)>;

// How long a service that is told to stop gets, and how long its ended process gets to
// be seen as gone.
inline constexpr base::Duration kServiceStopWait = std::chrono::seconds(20);
inline constexpr base::Duration kServiceEndedWait = std::chrono::seconds(10);
// sc.exe's exit code for a service already marked for deletion.
inline constexpr int kErrServiceMarkedForDelete = 1072;

// What the service step reaches the service through (sc.exe in production, each run
// with its deadline). All are required but runVerb, which only the service program's
// own removal needs.
struct ServiceOps {
  std::string name;                                 // the service's name
  VerbFunc runVerb;                                 // kestrovad.exe uninstall
  std::function<servicectl::ToolOutput()> query;    // sc query
  std::function<void()> stop;                       // sc stop
  std::function<bool(base::Duration)> waitStopped;  // STOPPED or absent in time
  std::function<base::Error()> endProcess;          // its own process ended
  std::function<servicectl::ToolOutput()> remove;   // sc delete
};

// Stops and deletes the service. First through installDir\kestrovad.exe uninstall;
// when that program is missing or its verb fails, through the service manager: a
// service still active is told to stop (kServiceStopWait), its process is ended when
// it does not, and the registration is deleted. Every decision is logged. The error
// says the service is still active at the end; the uninstall goes on either way.
base::Error unregisterServiceStep(host::FileSystem& fs, const ServiceOps& ops, const std::string& installDir,
                                  const base::LogFunc& log);

// What runWith's stillRunning check finds: the service active (query), or processes
// still running from inside the install folder (the running program and the ones that
// started it left out). "" when nothing runs.
std::string describeStillRunning(const servicectl::ToolOutput& query,
                                 const std::vector<std::string>& processes);

// The record, lock and state an install leaves beside the folder and in ProgramData:
// "<install>.transaction" (the upgrade's commit record), "<install>.apply.lock" and
// "<ProgramData>\Kestrova\state" (with the "Kestrova" folder when that is then empty).
// Nothing is touched while another installer holds the apply lock (taken once, no
// wait); the logs folder beside the install stays. Failures are logged.
void removeInstallStateWith(host::FileSystem& fs, const std::string& installDir,
                            const std::string& programData, const applylock::LockPrimitive& lock,
                            const base::LogFunc& log);

// Kestrova.lnk in the all-users Programs folder, through removeLnkIn as "shortcut".
// Failures: "shortcut: all-users Programs folder: %w", or removeLnkIn's error.
base::Error RemoveStartMenuShortcut(const syspaths::PathSource& commonPrograms, host::FileSystem& fs,
                                    const base::LogFunc& log);
// Kestrova.lnk on the public desktop, through removeLnkIn as "desktop shortcut".
// Failures: "desktop shortcut: public desktop folder: %w", or removeLnkIn's error.
base::Error RemoveDesktopShortcut(const syspaths::PathSource& publicDesktop, host::FileSystem& fs,
                                  const base::LogFunc& log);
// Deletes folder\name; what names the link in every line and error ("shortcut",
// "desktop shortcut"): "[uninstall] <what> removed: %s", "[uninstall] <what> not found
// already removed" (two spaces) when it is missing, "remove <what> %q: %w" otherwise.
base::Error removeLnkIn(host::FileSystem& fs, const std::string& folder, const std::string& name,
                        const std::string& what, const base::LogFunc& log);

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
  // The machine's file system and clock (required).
  std::shared_ptr<host::FileSystem> fs;
  base::Clock* clock = nullptr;
  // Lifts and removes the product's kill-switch filters; skipped when empty.
  std::function<void()> disableKillSwitchWFP;
};

// Every step bound to the running system: the service verb through sc/kestrovad, the
// processes inside the install directory ended, leftover adapters, routes and resolver
// cache, the two shortcuts, the Run values, the native images, the install folder (or
// its queue for the next start), the .NET download folder and the uninstall entry.
// deps.fs and deps.clock must be set.
Steps ProductionSteps(const RunDeps& deps);

// The uninstall's dependencies on the machine given by the program's entry: its file
// system, clock and log, with the lift of the product's kill-switch filters bound. Setup's
// uninstall mode and the product's uninstall.exe both run uninstall::Run with these.
RunDeps ProductionRunDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log);

// The uninstall (without deps.fs or deps.clock: "uninstall: RunDeps.fs and RunDeps.clock
// are required", nothing done): resolves the install directory (syspaths::InstallDir; its failure is
// an error), logs "[uninstall] removing Kestrova from %s", runs the production steps
// and logs "[uninstall] complete". A product still running at the end is an error
// (runWith's), so the entry exits 1 and the uninstall entry stays.
base::Error Run(const RunDeps& deps);
#endif

}  // namespace uninstall
