// The health check after a new install has been swapped in and its service registered:
// a RUNNING state alone proves nothing (a service that crashes or is restarted reads
// RUNNING for a moment), so the check demands a trustworthy readiness marker naming the
// target version and the very process the control manager reports, and then watches
// that process stay RUNNING, with the same marker, for a stability window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "healthcheck/marker.h"
#include "healthcheck/snapshot.h"
#include "host/fs.h"
#include "syspaths/installdir.h"

namespace healthcheck {

// "the new daemon did not prove healthy": every failure of the check wraps it as
// "%w: %s".
extern const base::Error ErrDaemonUnhealthy;

// How the check watches.
struct HealthSettings {
  base::Duration stabilityWindow;
  base::Duration overallLimit;  // from the start of the check
  base::Duration pollInterval;
  bool markerRequired = true;
};
// The fixed settings of a real check.
inline constexpr HealthSettings kHealthSettings{std::chrono::seconds(15), std::chrono::seconds(60),
                                                std::chrono::milliseconds(500), true};

// Where the marker lives under ProgramData.
inline constexpr const char* kMarkerProduct = "Kestrova";
inline constexpr const char* kMarkerStateDir = "state";

// One look at the service / one read of the marker, bound to the service and folder.
using SnapshotFunc = std::function<Snapshot()>;
using MarkerFunc = std::function<base::Result<MarkerFile>()>;

// The loop itself, independent of the system. Each poll takes a snapshot; a RUNNING
// service with a non-zero process number has its marker read (when required) and
// judged by markerVerdict. An acceptable marker starts the stability window and fixes
// the process number and the marker's startedAt; a rejected one restarts the window;
// a snapshot error leaves it alone. Success once the window has lasted
// stabilityWindow, logged as "[daemon-health] healthy: pid %d ready and still running
// after %s"; it is decided before the overall limit is tested in the same poll.
// Unhealthy at once (logged "[daemon-health] UNHEALTHY: %s") when the process number
// changes, startedAt changes, or the service stops after a process was seen; else
// "not healthy within %s: %s" with the last reason when overallLimit has passed. Each
// new reason is logged once as "[daemon-health] not healthy yet: %s". Sleeps
// pollInterval on clock between polls; time is clock's monotonic time.
base::Error waitDaemonHealthyLoop(base::Clock& clock, const SnapshotFunc& snapshot,
                                  const MarkerFunc& readMarker, const base::LogFunc& log,
                                  const std::string& targetVersion, const HealthSettings& settings);

// A snapshot of the named service / a marker read from a folder.
using SnapshotQuery = std::function<Snapshot(const std::string& serviceName)>;
using MarkerReader = std::function<base::Result<MarkerFile>(const std::string& dir)>;
// Receives the check's final result on every way out.
using CompletionFunc = std::function<void(const base::Error& result)>;

// What waitDaemonHealthyFor works with.
struct HealthDeps {
  syspaths::PathSource programData;  // the ProgramData known folder
  SnapshotQuery snapshot;
  MarkerReader readMarker;
  base::Clock* clock = nullptr;
  base::LogFunc log;
  CompletionFunc completion;
};

// Resolves <ProgramData>\Kestrova\state and runs the loop with kHealthSettings for the
// service and target version. Fails first with "no target version to check the daemon
// against", "cannot resolve ProgramData: %v" or "ProgramData is empty" (each wrapping
// ErrDaemonUnhealthy). deps.completion receives the result before it is returned,
// whichever way the check ends; when a dependency throws, it receives "the check
// ended unexpectedly" (wrapping ErrDaemonUnhealthy) and the exception goes on.
base::Error waitDaemonHealthyFor(const HealthDeps& deps, const std::string& serviceName,
                                 const std::string& targetVersion);

// Releases Setup's own kill-switch block at the end of the check: healthy is true only
// when the check succeeded.
using ReleaseBlockFunc = std::function<void(bool healthy)>;

// The completion that hands the check's outcome to release: true for success, false
// for any error.
CompletionFunc releaseOnCompletion(ReleaseBlockFunc release);

// The production check on the machine's file system and clock: the ProgramData known
// folder, `sc queryex` through the production service control,
// readDaemonReadyMarkerFrom, log (the process log when empty), and release called
// exactly once with the outcome, on every way out. Blocks the calling task for up to
// 60 s plus the last poll.
//
//   base::Error err = healthcheck::WaitDaemonHealthy(
//       fs, clock, servicectl::ServiceName(), KV_TARGET_VERSION, [&](bool ok) { releaseBlock(ok); });
base::Error WaitDaemonHealthy(std::shared_ptr<host::FileSystem> fs, base::Clock& clock,
                              const std::string& serviceName, const std::string& targetVersion,
                              ReleaseBlockFunc release, base::LogFunc log = {});

}  // namespace healthcheck
