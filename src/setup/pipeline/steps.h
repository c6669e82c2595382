// The install pipeline's seams: every effect of an install, grouped by the subsystem
// that provides it. Each group is a small interface with one production
// implementation (beside its subsystem's Windows code) and one fake in tests/fakes.
// setup/production only constructs them and connects them into InstallSteps. The
// groups that change the machine add their changes to the run's journal, each beside
// its undo; the run commits the journal once, after the health check, or undoes it.
//
// Header only, on purpose: the packages that implement a group include it without
// linking the pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "applylock/applylock.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/log.h"
#include "floorgate/floorgate.h"
#include "host/fs.h"
#include "journal/journal.h"
#include "progress/progress.h"

namespace setup {

// What the pipeline learns before it changes anything, and the lock that keeps a
// second installer (or the product's updater) out while it works.
class PreflightSteps {
 public:
  virtual ~PreflightSteps() = default;
  // The floor verdict (computed once per process).
  virtual floorgate::Result FloorVerdict() = 0;
  // The install directory.
  virtual base::Result<std::string> InstallDir() = 0;
  // Takes the apply lock beside installDir, waiting at most wait; the lock is held
  // until the returned owner releases it.
  virtual base::Result<applylock::ApplyLock> AcquireApplyLock(const std::string& installDir,
                                                              base::Duration wait) = 0;
  // The installed version as the service binary reports it, and as the uninstall entry
  // records it.
  virtual base::Result<std::string> VersionFromBinary() = 0;
  virtual base::Result<std::string> VersionFromARP() = 0;
};

// What the .NET step is started with.
struct NetFxRequest {
  std::string workDir;                   // the cleaned install directory + ".netfx"
  progress::NetFxProgressFunc progress;  // publishes the .NET phase texts
  base::LogFunc logf;                    // the process log
};

// .NET Framework 4.8: the prerequisite step, and the release the launch decision reads.
class NetFxSteps {
 public:
  virtual ~NetFxSteps() = default;
  // Makes sure .NET Framework 4.8 is present; answers whether a restart is recommended.
  virtual base::Result<bool> Ensure(const NetFxRequest& req) = 0;
  // The installed .NET Framework release.
  virtual base::Result<uint32_t> InstalledRelease() = 0;
};

// Repairs what earlier runs left around the install directory, before anything new
// is unpacked next to it.
class RepairSteps {
 public:
  virtual ~RepairSteps() = default;
  // Clears reboot-time deletes queued against the install tree.
  virtual base::Error PurgePendingDeletes(const std::string& installDir, const base::LogFunc& log) = 0;
  // Finishes an upgrade an earlier run left uncommitted (rolled back: the previous
  // install and its service back), or a swap it left half-done.
  virtual base::Error RecoverInterruptedSwap(const std::string& installDir, const base::LogFunc& log) = 0;
  // Removes a stale directory, or moves it aside when it cannot be removed.
  virtual base::Error RemoveOrRotate(const std::string& dir) = 0;
  // Removes the slots an earlier run rotated dir into, where nothing holds them any more;
  // called whether or not dir itself is there, so that held slots never pile up.
  virtual void RemoveRotatedSlots(const std::string& dir) = 0;
  // Takes over and re-secures the product's state folder under ProgramData (owner
  // Administrators, protected access list), so that nothing a standard user made there
  // before is trusted during the health check; the pipeline only logs a failure.
  virtual base::Error SecureSharedStateDir() = 0;
  // Removes the older product generations; the pipeline only logs a failure.
  virtual base::Error RemoveLegacy(progress::ProgressController& pc) = 0;
};

// The new install, unpacked beside the old one and proved before it is used.
class StagingSteps {
 public:
  virtual ~StagingSteps() = default;
  // Unpacks the embedded payload into the staging directory.
  virtual base::Error ExtractPayload(const std::string& staging) = 0;
  // Proves the staging tree against its manifests.
  virtual base::Error VerifyPayloadManifest(const std::string& staging) = 0;
};

// The swap of the staging tree into the install directory.
class SwapSteps {
 public:
  virtual ~SwapSteps() = default;
  // Adds the swap's changes to j (staging onto the install volume, the commit record,
  // Setup's kill-switch block, the old service stopped, the old install parked, the new
  // one promoted) and writes where the old install is parked to previous ("" on a fresh
  // install). A failure is returned with j holding what was done: the run undoes it.
  virtual base::Error SwapStagingIntoInstall(journal::Journal& j, const std::string& staging,
                                             std::string* previous) = 0;
};

// What the post-swap steps run with.
struct RollRequest {
  std::string installDir;
  std::string serviceName;
  std::string targetVersion;
  std::string previous;       // where the replaced install is parked; "" on a fresh install
  std::string freshDocument;  // the -fresh value: the freshness document to commit; "" for none
  base::LogFunc log;
};

// After the swap: the new service registered, its version and health proved; and, when
// the run fails, what its undone journal means for the user.
class PostSwapSteps {
 public:
  virtual ~PostSwapSteps() = default;
  // Adds the new service's change to j (its undo stops it before the files move back),
  // then registers it and proves its version and health: the first failure.
  virtual base::Error RegisterAndProve(journal::Journal& j, const RollRequest& req) = 0;
  // Records the update sequence of the proved install; a failure is only logged.
  virtual void RecordSequence(const RollRequest& req) = 0;
  // After the run's journal was undone: the run's result (the previous install runs
  // again, or could not be brought back and the kill switch was lifted where safe).
  virtual base::Error Settle(const base::Error& err, const journal::UndoReport& undone, bool swapped,
                             const RollRequest& req) = 0;
};

// The entries the shell shows and the shared logs folder; tidiness only: the pipeline
// logs a failure and goes on.
class ShellEntrySteps {
 public:
  virtual ~ShellEntrySteps() = default;
  virtual base::Error WriteARPEntry(const std::string& installDir) = 0;
  virtual base::Error WriteStartMenuShortcut(const std::string& installDir) = 0;
  virtual base::Error WriteDesktopShortcut(const std::string& installDir) = 0;
  virtual base::Error EnsureSharedLogsDir() = 0;
};

// The installed app made ready and started as the signed-in user.
class LaunchSteps {
 public:
  virtual ~LaunchSteps() = default;
  // Precompiles the app; its outcome is not checked.
  virtual void NGenInstallApp(const std::string& installDir) = 0;
  // Through the shell when preferred, else (or when that fails) with the signed-in
  // user's token.
  virtual bool ShellLaunchPreferred() = 0;
  virtual base::Error LaunchViaShell(const std::string& app) = 0;
  virtual base::Error LaunchDeElevated(const std::string& app) = 0;
};

// What the person at the machine sees of the run besides the window, and its clock.
class UserFacing {
 public:
  virtual ~UserFacing() = default;
  // Shows a modal message box and returns when it is dismissed.
  virtual void ShowMessageBox(const std::string& caption, const std::string& body, bool isError) = 0;
  // Writes one line to the process log.
  virtual void Log(const std::string& line) = 0;
  // The clock of the closing pause.
  virtual base::Clock& Clock() = 0;
};

// Every effect of an install, group by group. Built by setup/production (or a test)
// from objects that outlive the run.
struct InstallSteps {
  PreflightSteps& preflight;
  NetFxSteps& netfx;
  RepairSteps& repair;
  StagingSteps& staging;
  SwapSteps& swap;
  PostSwapSteps& postSwap;
  ShellEntrySteps& shellEntries;
  LaunchSteps& launch;
  UserFacing& user;
  // The file system the pipeline itself inspects (stale directories, the service
  // binary, the staging tree).
  host::FileSystem& fs;
};

}  // namespace setup
