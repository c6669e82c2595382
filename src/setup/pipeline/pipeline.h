// The install pipeline: every step of an install in a fixed order, publishing its
// phase through the progress controller and returning the first error that ends the
// install. Each step reaches the system through InstallSteps, which the entry wires
// with the production bindings and the tests with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "applylock/applylock.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "floorgate/floorgate.h"
#include "host/fs.h"
#include "instmsg/messagebox.h"
#include "progress/progress.h"
#include "versions/version.h"

namespace setup {

// The version this Setup installs.
inline constexpr const char* kTargetVersion = "10.0.64";
// How long the apply lock is waited for.
inline constexpr base::Duration kApplyLockWait = std::chrono::seconds(5);
// The oldest .NET Framework release the app runs on (4.8).
inline constexpr uint32_t kMinNetFxRelease = 528040;
// The pause before the closing notices, while the window shows the 100 % phase.
inline constexpr base::Duration kClosingPause = std::chrono::milliseconds(1200);

// The product service's name. The environment override is never honoured by Setup.
std::string serviceName();

// What the .NET step is started with.
struct NetFxRequest {
  std::string workDir;                   // the cleaned install directory + ".netfx"
  progress::NetFxProgressFunc progress;  // publishes the .NET phase texts
  base::LogFunc logf;                    // the process log
};

// What a failed swap is settled with (the previous install's service restarted or
// the kill switch lifted).
struct SwapFailure {
  base::Error err;       // "install: swap staging into install: %w"
  bool previousService;  // kestrovad.exe existed before the swap
  std::string serviceName;
  std::string appPath;
  base::LogFunc log;
};

// What the post-swap registration, health check and commit run with.
struct RollRequest {
  std::string installDir;
  std::string serviceName;
  std::string targetVersion;
  std::string previous;  // where the replaced install is parked; "" on a fresh install
  base::LogFunc log;
};

// Every effect of the pipeline, in step order. All members must be set.
struct InstallSteps {
  // The floor verdict (computed once per process).
  std::function<floorgate::Result()> detect;
  // The install directory.
  std::function<base::Result<std::string>()> installDir;
  // Takes the apply lock beside the install directory (waiting kApplyLockWait); the
  // lock is held until the returned owner releases it.
  std::function<base::Result<applylock::ApplyLock>(const std::string& installDir)> acquireApplyLock;
  // The installed version, from the service binary and from the uninstall entry.
  versions::VersionSource versionFromBinary;
  versions::VersionSource versionFromARP;
  // Makes sure .NET Framework 4.8 is present; answers whether a restart is recommended.
  std::function<base::Result<bool>(const NetFxRequest&)> ensureNetFx;
  // Clears reboot-time deletes queued against the install tree.
  std::function<base::Error(const std::string& installDir, const base::LogFunc&)> purgePendingDeletes;
  // Repairs a swap an earlier run left half-done.
  std::function<base::Error(const std::string& installDir, const base::LogFunc&)> recoverInterruptedSwap;
  // The file system the pipeline itself inspects (stale directories, the service
  // binary, the staging tree).
  std::shared_ptr<host::FileSystem> fs;
  // Removes a stale directory, or moves it aside when it cannot be removed.
  std::function<base::Error(const std::string& dir)> removeOrRotate;
  // Removes the older product generations; only logged on failure.
  std::function<base::Error(progress::ProgressController&)> removeLegacy;
  // Unpacks the embedded payload into the staging directory.
  std::function<base::Error(const std::string& staging)> extractPayload;
  // Proves the staging tree against its manifests.
  std::function<base::Error(const std::string& staging)> verifyPayloadManifest;
  // Swaps the staging directory in, keeping the replaced install parked and writing
  // its path to previous.
  std::function<base::Error(const std::string& staging, std::string* previous)> swapStagingIntoInstall;
  // Settles a failed swap; its result is the pipeline's.
  std::function<base::Error(const SwapFailure&)> settleSwapFailure;
  // Registers the new service, checks its version and health, commits or rolls back.
  std::function<base::Error(const RollRequest&)> runInstallRoll;
  // The tidy-up steps; each failure is only logged.
  std::function<base::Error(const std::string& installDir)> writeARPEntry;
  std::function<base::Error(const std::string& installDir)> writeStartMenuShortcut;
  std::function<base::Error(const std::string& installDir)> writeDesktopShortcut;
  std::function<base::Error()> ensureSharedLogsDir;
  // Precompiles the app; its outcome is not checked.
  std::function<void(const std::string& installDir)> ngenInstallApp;
  // The installed .NET Framework release.
  std::function<base::Result<uint32_t>()> detectNetFxRelease;
  // The app launch: through the shell when preferred, else (or when that fails) with
  // the signed-in user's token.
  std::function<bool()> shellLaunchPreferred;
  std::function<base::Error(const std::string& app)> launchViaShell;
  std::function<base::Error(const std::string& app)> launchDeElevated;
  // Shows a modal message box and returns when it is dismissed.
  instmsg::ShowBoxFunc showMessageBox;
  // The closing pause.
  base::Clock* clock = nullptr;
  // The process log.
  base::LogFunc log;

  // The names of the members that are not set.
  std::vector<std::string> Missing() const;
};

// Runs the install. Returns success, or the first error that ends the install (its
// kind and message are the caller's to show). On success the closing notices (the
// app did not open; a restart is recommended) have been shown and dismissed. The
// apply lock, once taken, is released on every way out, after the result is final.
//
//   progress::ProgressController pc;
//   base::Error err = setup::RunInstall(pc, steps);
//   if (err) { auto k = setup::Classify(err); show(setup::BodyFor(k, err)); }
base::Error RunInstall(progress::ProgressController& pc, const InstallSteps& steps);

}  // namespace setup
