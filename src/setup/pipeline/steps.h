// The install pipeline's seams: every effect of an install, grouped by the subsystem
// that provides it. Each group is a small interface with one production
// implementation (beside its subsystem's Windows code; a subsystem this build does not
// have yet is stood in for by setup::UnbuiltSteps) and one fake in tests/fakes.
// setup/production only constructs them and connects them into InstallSteps.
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
#include "progress/progress.h"

namespace setup {

// The error of a step whose subsystem this build does not have yet: the install stops
// there, honestly, instead of pretending the step ran.
inline base::Error NotInThisBuild(const char* step) {
  return base::Errorf("%s: not available in this build", step);
}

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
  // Repairs a swap an earlier run left half-done.
  virtual base::Error RecoverInterruptedSwap(const std::string& installDir, const base::LogFunc& log) = 0;
  // Removes a stale directory, or moves it aside when it cannot be removed.
  virtual base::Error RemoveOrRotate(const std::string& dir) = 0;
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

// What a failed swap is settled with (the previous install's service restarted or the
// kill switch lifted).
struct SwapFailure {
  base::Error err;       // "install: swap staging into install: %w"
  bool previousService;  // kestrovad.exe existed before the swap
  std::string serviceName;
  std::string appPath;
  base::LogFunc log;
};

// The swap of the staging tree into the install directory.
class SwapSteps {
 public:
  virtual ~SwapSteps() = default;
  // Swaps the staging directory in, keeping the replaced install parked and writing
  // its path to previous.
  virtual base::Error SwapStagingIntoInstall(const std::string& staging, std::string* previous) = 0;
  // Settles a failed swap; its result is the pipeline's.
  virtual base::Error SettleSwapFailure(const SwapFailure& failure) = 0;
};

// What the post-swap registration, health check and commit run with.
struct RollRequest {
  std::string installDir;
  std::string serviceName;
  std::string targetVersion;
  std::string previous;       // where the replaced install is parked; "" on a fresh install
  std::string freshDocument;  // the -fresh value: the freshness document to commit; "" for none
  base::LogFunc log;
};

// After the swap: the new service registered, its version and health proved, then the
// install committed, or rolled back to the previous one.
class PostSwapSteps {
 public:
  virtual ~PostSwapSteps() = default;
  virtual base::Error RegisterCheckAndCommit(const RollRequest& req) = 0;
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

// The steps of a build whose subsystem does not exist yet. Every step that can fail
// fails with NotInThisBuild, so an install stops at the first of them; the native
// images, whose outcome is never checked, do nothing. A component that is built
// replaces its group here in setup/production and touches nothing else.
class UnbuiltSteps final : public RepairSteps, public SwapSteps, public PostSwapSteps, public LaunchSteps {
 public:
  base::Error PurgePendingDeletes(const std::string&, const base::LogFunc&) override {
    return NotInThisBuild("the pending-delete purge");
  }
  base::Error RecoverInterruptedSwap(const std::string&, const base::LogFunc&) override {
    return NotInThisBuild("recovering an interrupted swap");
  }
  base::Error RemoveOrRotate(const std::string&) override {
    return NotInThisBuild("removing a stale directory");
  }
  base::Error RemoveLegacy(progress::ProgressController&) override {
    return NotInThisBuild("legacy migration");
  }
  base::Error SwapStagingIntoInstall(const std::string&, std::string*) override {
    return NotInThisBuild("the swap");
  }
  // Nothing was swapped, so there is nothing to settle: the swap's error stands.
  base::Error SettleSwapFailure(const SwapFailure& failure) override { return failure.err; }
  base::Error RegisterCheckAndCommit(const RollRequest&) override {
    return NotInThisBuild("service registration and health check");
  }
  void NGenInstallApp(const std::string&) override {}
  bool ShellLaunchPreferred() override { return false; }
  base::Error LaunchViaShell(const std::string&) override { return NotInThisBuild("the shell launch"); }
  base::Error LaunchDeElevated(const std::string&) override {
    return NotInThisBuild("the de-elevated launch");
  }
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
