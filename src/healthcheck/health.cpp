// The health check's loop and its binding to the marker folder.
#include "healthcheck/health.h"

#include <optional>
#include <utility>

#include "base/fmt.h"
#include "base/winpath.h"

namespace healthcheck {

// Polls a service until one process has stayed acceptable for a whole stability window, and gives
// up at once when a process already seen ready is replaced or stops. waitDaemonHealthyFor calls
// checkFor, which validates the inputs, finds the marker folder and hands bound callbacks to
// waitDaemonHealthyLoop; the outcome then goes to the completion before the caller gets it. The
// loop keeps its state in locals, so each check starts afresh.
const base::Error ErrDaemonUnhealthy = base::New("the new daemon did not prove healthy");

namespace {

// d rounded to the millisecond, halves away from zero, so the log reads "15s" rather
// than the nanoseconds a real clock adds.
base::Duration roundToMillisecond(base::Duration d) {
  constexpr base::Duration m = std::chrono::milliseconds(1);
  if (d < base::Duration(0)) return -roundToMillisecond(-d);
  // 1.4 ms leaves r = 0.4 ms and becomes 1 ms; 1.5 ms leaves 0.5 ms, where r + r is no longer
  // below m, and becomes 2 ms.
  base::Duration r = d % m;
  return r + r < m ? d - r : d + (m - r);
}

}  // namespace

base::Error waitDaemonHealthyLoop(base::Clock& clock, const SnapshotFunc& snapshot,
                                  const MarkerFunc& readMarker, const base::LogFunc& log,
                                  const std::string& targetVersion, const HealthSettings& settings) {
  auto unhealthy = [&](const std::string& msg) {
    log("[daemon-health] UNHEALTHY: " + msg);
    return base::Errorf("%w: %s", ErrDaemonUnhealthy, msg);
  };

  const base::MonoTime start = clock.Mono();
  uint32_t seenPID = 0;                       // 0: no process seen ready yet
  // Optional, because a marker without startedAt is accepted with an empty string, which must stay
  // distinct from no marker accepted yet.
  std::optional<std::string> firstStartedAt;  // the marker's, once first accepted
  bool windowOpen = false;                    // a stability window is running
  base::MonoTime stableSince{};               // since when
  std::string lastLogged;

  for (;;) {
    // Taken before the queries and used for both time tests below, so the time a slow query takes
    // counts only from the next poll on.
    const base::MonoTime t = clock.Mono();
    Snapshot snap = snapshot();
    std::string reason;
    if (snap.err) {
      // A failed query says nothing about the service: the window goes on.
      reason = base::Sprintf("the service state could not be read: %v", snap.err);
    } else if (snap.running && snap.pid != 0) {
      const uint32_t pid = snap.pid;
      // seenPID is set when a window opens, so a pid that changes before then is tolerated.
      if (seenPID != 0 && pid != seenPID) {
        return unhealthy(base::Sprintf(
            "the service pid changed from %d to %d after it had been seen running: it restarted", seenPID,
            pid));
      }
      if (settings.markerRequired) {
        auto file = readMarker();
        if (!file) {
          // Unlike a rejected marker, an unreadable one leaves a running window open; the reason
          // only keeps this poll from succeeding.
          reason = base::Sprintf("no readable readiness marker: %v", file.error());
        } else {
          Verdict v = markerVerdict(*file, targetVersion, pid);
          reason = v.Reason;
          if (!reason.empty()) {
            // The next accepted marker restarts stableSince at its own poll. seenPID and
            // firstStartedAt survive, so a restart in between is still noticed.
            windowOpen = false;
          } else if (!firstStartedAt) {
            firstStartedAt = v.Marker.StartedAt;
          } else if (v.Marker.StartedAt != *firstStartedAt) {
            return unhealthy(base::Sprintf(
                "pid %d is a different instance than the one first seen ready (marker startedAt %q, "
                "was %q): it restarted and reused the pid",
                pid, v.Marker.StartedAt, *firstStartedAt));
          }
        }
      }
      if (reason.empty()) {
        if (!windowOpen) {
          windowOpen = true;
          stableSince = t;
          seenPID = pid;
        }
        // Decided before the limit below, so a window that completes exactly at the
        // limit counts.
        if (t - stableSince >= settings.stabilityWindow) {
          log(base::Sprintf("[daemon-health] healthy: pid %d ready and still running after %s", seenPID,
                            roundToMillisecond(t - stableSince)));
          return base::Error();
        }
      }
    } else {
      // A RUNNING service with pid 0 lands here too.
      if (seenPID != 0) {
        return unhealthy(
            base::Sprintf("the service is not running after pid %d had been seen running", seenPID));
      }
      reason = "the service is not RUNNING";
    }

    // Only consecutive repeats are suppressed: a reason that returns after a different one is
    // logged again.
    if (!reason.empty() && reason != lastLogged) {
      log("[daemon-health] not healthy yet: " + reason);
      lastLogged = reason;
    }
    // Tested after the look at the service, so even a zero limit allows one poll. The check can
    // overrun the limit by a sleep and the queries' own time.
    if (t - start >= settings.overallLimit) {
      return unhealthy(
          base::Sprintf("not healthy within %s: %s", settings.overallLimit,
                        reason.empty() ? std::string("the stability window did not complete") : reason));
    }
    clock.Sleep(settings.pollInterval);
  }
}

namespace {

base::Error checkFor(const HealthDeps& deps, const std::string& serviceName,
                     const std::string& targetVersion) {
  // The decoder refuses a marker without a version, so an empty target could match none; failing
  // here avoids polling until the limit.
  if (targetVersion.empty()) {
    return base::Errorf("%w: no target version to check the daemon against", ErrDaemonUnhealthy);
  }
  auto programData = deps.programData();
  if (!programData) {
    return base::Errorf("%w: cannot resolve ProgramData: %v", ErrDaemonUnhealthy, programData.error());
  }
  if (programData->empty()) return base::Errorf("%w: ProgramData is empty", ErrDaemonUnhealthy);

  const std::string markerPath =
      base::winpath::Join(*programData, kMarkerProduct, kMarkerStateDir, kMarkerName);
  // The marker reader appends kMarkerName itself and so gets the folder alone.
  const std::string markerDir = base::winpath::Dir(markerPath);
  // deps.clock is dereferenced here and must be set. The lambdas refer to locals and parameters,
  // which last because the loop runs within this call.
  return waitDaemonHealthyLoop(
      *deps.clock, [&] { return deps.snapshot(serviceName); }, [&] { return deps.readMarker(markerDir); },
      deps.log, targetVersion, kHealthSettings);
}

}  // namespace

base::Error waitDaemonHealthyFor(const HealthDeps& deps, const std::string& serviceName,
                                 const std::string& targetVersion) {
  base::Error result;
  try {
    result = checkFor(deps, serviceName, targetVersion);
  } catch (...) {
    // The block must not outlive a check that broke down; the task's containment
    // reports the failure itself.
    if (deps.completion)
      deps.completion(base::Errorf("%w: the check ended unexpectedly", ErrDaemonUnhealthy));
    throw;
  }
  // Outside the try block, so a completion that throws is not called a second time by the handler.
  if (deps.completion) deps.completion(result);
  return result;
}

// An Error tests true when it holds a failure, hence the negation. An empty release still yields a
// callable completion, which does nothing.
CompletionFunc releaseOnCompletion(ReleaseBlockFunc release) {
  return [release = std::move(release)](const base::Error& result) {
    if (release) release(!result);
  };
}

}  // namespace healthcheck
