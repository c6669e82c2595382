// The health check's loop on a fake clock (the stability window, the overall limit,
// restarts seen through the process number or the marker, stale markers, failed
// queries) and its binding to the marker folder and the completion callback.
#include "healthcheck/health.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "scratch_fs.h"

namespace {

using namespace std::chrono_literals;
using base::Duration;
using healthcheck::MarkerFile;
using healthcheck::Snapshot;

constexpr const char* kTarget = "10.0.64";
// Put in front of the reason in the returned error; the log lines use their own UNHEALTHY prefix
// instead.
constexpr const char* kUnhealthy = "the new daemon did not prove healthy: ";

// The three fields are the running flag, the pid and the query error; an empty error means the
// service state was read.
Snapshot running(uint32_t pid) { return {true, pid, {}}; }
Snapshot notRunning() { return {false, 0, {}}; }

// The defaults give a marker the check accepts for the target version: right version, SYSTEM as
// owner, first boot. A case overrides just the argument it wants to spoil, and pid has to match
// the service's.
MarkerFile marker(uint32_t pid, const std::string& startedAt = "boot-1", const std::string& version = kTarget,
                  const std::string& owner = "S-1-5-18") {
  return {base::Sprintf(R"({"schema":1,"version":%q,"pid":%d,"startedAt":%q})", version, pid, startedAt),
          owner, false};
}

// Half-open: with polls each 500 ms, within(t, 5s, 7s) holds at 5, 5.5, 6 and 6.5 s, but not at 7
// s.
bool within(Duration t, Duration from, Duration to) { return t >= from && t < to; }

// One scripted check: what the service and the marker look like at each moment (time
// since the check began).
struct LoopCase {
  const char* name;
  // Called with the elapsed time at each query, so a case describes the service as a function of
  // time instead of a list of answers.
  std::function<Snapshot(Duration)> snapshot;
  std::function<base::Result<MarkerFile>(Duration)> marker;
  std::string wantErr;  // empty: healthy
  Duration wantEnd;     // when the check returned
  // The complete log in order. A reason that holds over many polls is expected once, not once per
  // poll.
  std::vector<std::string> wantLog;
  // Last in the struct so that a case can leave it out and get the production settings.
  healthcheck::HealthSettings settings = healthcheck::kHealthSettings;
};

std::string notYet(const std::string& reason) { return "[daemon-health] not healthy yet: " + reason; }
std::string healthy(uint32_t pid, const std::string& after) {
  return base::Sprintf("[daemon-health] healthy: pid %d ready and still running after %s", pid, after);
}
std::string unhealthyLine(const std::string& msg) { return "[daemon-health] UNHEALTHY: " + msg; }

// The check succeeds once the service has been running with an accepted marker for 15 s, and gives
// up at 60 s. Reasons that may still pass, such as an old marker, keep it waiting; signs of a
// restart after the pid was seen end it at once.
TEST(WaitDaemonHealthy, Loop) {
  const std::string oldVersion = "the marker names version \"10.0.63\", not the target \"10.0.64\"";
  const std::string stale = "the marker names pid 50, the service runs pid 100 (stale marker)";
  const std::string userOwned = "the marker is owned by \"S-1-5-21-1-2-3-1001\", not SYSTEM/Administrators";
  // Needs no marker to be noticed: the pid itself differs from the first one seen.
  const std::string pidChanged =
      "the service pid changed from 100 to 200 after it had been seen running: it restarted";
  // With the same pid, startedAt is the only evidence that a new process runs.
  const std::string reused =
      "pid 100 is a different instance than the one first seen ready (marker startedAt \"boot-2\", was "
      "\"boot-1\"): it restarted and reused the pid";
  const std::string stoppedAfter = "the service is not running after pid 100 had been seen running";
  const std::string queryFailed = "the service state could not be read: sc query failed: exit status 5";
  const std::string noMarker = "no readable readiness marker: open C:\\ProgramData\\Kestrova\\state: gone";

  // Turns a fixed snapshot into a function of time that ignores the time.
  auto always = [](Snapshot s) { return [s](Duration) { return s; }; };
  // Matches running(100) at any moment, so only the service side decides the outcome.
  auto valid = [](Duration) { return base::Result<MarkerFile>(marker(100)); };

  healthcheck::HealthSettings noMarkerRequired = healthcheck::kHealthSettings;
  noMarkerRequired.markerRequired = false;
  healthcheck::HealthSettings unevenPoll = healthcheck::kHealthSettings;
  // 29 polls reach only 14.501 s, so a 30th is needed and the check ends at 15.001002 s, which the
  // log shows as 15.001s.
  unevenPoll.pollInterval = Duration(500'033'400);  // 30 polls: 15.001002 s

  // wantEnd follows from when the window opens: a marker that turns valid at 10 s ends at 25 s. A
  // start at 45 s completes exactly at the 60 s limit and counts, while a start at 50 s would need
  // 65 s and fails.
  const std::vector<LoopCase> cases = {
      {"healthy from the first poll: declared at 15 s",
       always(running(100)),
       valid,
       "",
       15s,
       {healthy(100, "15s")}},
      {"the window starts when RUNNING is first seen",
       [](Duration t) { return t < 2s ? notRunning() : running(100); },
       valid,
       "",
       17s,
       {notYet("the service is not RUNNING"), healthy(100, "15s")}},
      {"the logged duration is rounded to the millisecond",
       always(running(100)),
       valid,
       "",
       Duration(15'001'002'000),
       {healthy(100, "15.001s")},
       unevenPoll},
      {"a marker of the previous version waits until the limit",
       always(running(100)),
       [](Duration) { return base::Result<MarkerFile>(marker(100, "boot-1", "10.0.63")); },
       kUnhealthy + ("not healthy within 1m0s: " + oldVersion),
       60s,
       {notYet(oldVersion), unhealthyLine("not healthy within 1m0s: " + oldVersion)}},
      {"a marker owned by a user account is never accepted",
       always(running(100)),
       [](Duration) {
         // Pid, version and startedAt are all right, so the owner alone keeps the marker from
         // being accepted.
         return base::Result<MarkerFile>(marker(100, "boot-1", kTarget, "S-1-5-21-1-2-3-1001"));
       },
       kUnhealthy + ("not healthy within 1m0s: " + userOwned),
       60s,
       {notYet(userOwned), unhealthyLine("not healthy within 1m0s: " + userOwned)}},
      {"a restart under a new pid ends the check at once",
       [](Duration t) { return running(t < 5s ? 100 : 200); },
       [](Duration t) { return base::Result<MarkerFile>(marker(t < 5s ? 100 : 200)); },
       kUnhealthy + pidChanged,
       5s,
       {unhealthyLine(pidChanged)}},
      {"a restart that reused the pid shows in startedAt",
       always(running(100)),
       [](Duration t) { return base::Result<MarkerFile>(marker(100, t < 5s ? "boot-1" : "boot-2")); },
       kUnhealthy + reused,
       5s,
       {unhealthyLine(reused)}},
      {"stopping after the pid was seen ends the check at once",
       [](Duration t) { return t < 5s ? running(100) : notRunning(); },
       valid,
       kUnhealthy + stoppedAfter,
       5s,
       {unhealthyLine(stoppedAfter)}},
      {"RUNNING with pid 0 after the pid was seen counts as stopped",
       [](Duration t) { return running(t < 5s ? 100 : 0); },
       valid,
       kUnhealthy + stoppedAfter,
       5s,
       {unhealthyLine(stoppedAfter)}},
      {"a stale marker keeps the check waiting for the rewrite",
       always(running(100)),
       [](Duration t) { return base::Result<MarkerFile>(marker(t < 10s ? 50 : 100)); },
       "",
       25s,
       {notYet(stale), healthy(100, "15s")}},
      {"a failed query inside the window does not restart it",
       [](Duration t) {
         // Four polls fail from 5 to 6.5 s. A failed query says nothing about the service, so the
         // window keeps its start and the check still ends at 15 s. The running flag is false
         // here, yet the error takes precedence and this is not taken as a stop.
         return within(t, 5s, 7s) ? Snapshot{false, 0, base::New("sc query failed: exit status 5")}
                                  : running(100);
       },
       valid,
       "",
       15s,
       {notYet(queryFailed), healthy(100, "15s")}},
      {"an unreadable marker inside the window does not restart it",
       always(running(100)),
       [](Duration t) {
         // An unreadable marker is treated like a failed query: the polls at 5 and 5.5 s are
         // logged as not healthy, but the window that opened at 0 goes on.
         if (within(t, 5s, 6s))
           return base::Result<MarkerFile>(base::New("open C:\\ProgramData\\Kestrova\\state: gone"));
         return base::Result<MarkerFile>(marker(100));
       },
       "",
       15s,
       {notYet(noMarker), healthy(100, "15s")}},
      {"a rejected marker inside the window restarts it",
       always(running(100)),
       [](Duration t) {
         // Unlike an unreadable marker, one that is read and rejected is evidence against the
         // daemon. The window starts again at 6 s, when the valid marker returns, so the check
         // ends at 6 + 15 = 21 s.
         return base::Result<MarkerFile>(within(t, 5s, 6s) ? marker(100, "boot-1", "10.0.63") : marker(100));
       },
       "",
       21s,
       {notYet(oldVersion), healthy(100, "15s")}},
      {"a window that completes exactly at the limit counts",
       [](Duration t) { return t < 45s ? notRunning() : running(100); },
       valid,
       "",
       60s,
       {notYet("the service is not RUNNING"), healthy(100, "15s")}},
      {"a window still open at the limit fails",
       [](Duration t) { return t < 50s ? notRunning() : running(100); },
       valid,
       kUnhealthy + std::string("not healthy within 1m0s: the stability window did not complete"),
       60s,
       {notYet("the service is not RUNNING"),
        unhealthyLine("not healthy within 1m0s: the stability window did not complete")}},
      {"never RUNNING",
       always(notRunning()),
       valid,
       kUnhealthy + std::string("not healthy within 1m0s: the service is not RUNNING"),
       60s,
       {notYet("the service is not RUNNING"),
        unhealthyLine("not healthy within 1m0s: the service is not RUNNING")}},
      {"a missing marker until the limit",
       always(running(100)),
       [](Duration) {
         // Tolerating read errors inside an open window must not let a marker that was never read
         // pass; here no window opens and the limit ends the check.
         return base::Result<MarkerFile>(base::New("open C:\\ProgramData\\Kestrova\\state: gone"));
       },
       kUnhealthy + ("not healthy within 1m0s: " + noMarker),
       60s,
       {notYet(noMarker), unhealthyLine("not healthy within 1m0s: " + noMarker)}},
      {"without a required marker none is read",
       always(running(100)),
       [](Duration) -> base::Result<MarkerFile> {
         // Calling this at all is the failure. The test goes on, so the returned error is only
         // there to satisfy the signature.
         ADD_FAILURE() << "the marker was read";
         return base::New("read");
       },
       "",
       15s,
       {healthy(100, "15s")},
       noMarkerRequired},
  };

  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, so elapsed time starts at 0 and matches the times used in the
    // scripts.
    base::FakeClock clock;
    std::vector<std::string> log;
    // Both queries read the same fake clock the loop sleeps on, so the script moves forward as the
    // loop waits and no real time passes.
    base::Error err = healthcheck::waitDaemonHealthyLoop(
        clock, [&] { return c.snapshot(clock.Elapsed()); }, [&] { return c.marker(clock.Elapsed()); },
        [&](const std::string& line) { log.push_back(line); }, kTarget, c.settings);
    EXPECT_EQ(err ? err.message() : "", c.wantErr);
    if (err) {
      EXPECT_TRUE(base::Is(err, healthcheck::ErrDaemonUnhealthy));
    }
    // Exact equality pins the poll at which the loop returned, not just the outcome.
    EXPECT_EQ(clock.Elapsed(), c.wantEnd);
    EXPECT_EQ(log, c.wantLog);
    // Each wait is one full poll interval, also close to the limit.
    for (Duration d : clock.Slept()) EXPECT_EQ(d, c.settings.pollInterval);
  }
}

// What waitDaemonHealthyFor was asked for and what it reported.
struct ForRun {
  base::FakeClock clock;
  std::vector<std::string> snapshotNames, markerDirs, log;
  std::vector<base::Error> completions;
  int programDataCalls = 0;

  // The callbacks hold a pointer to this object, and d.clock points at its clock, so the ForRun
  // must stay in place and outlive the returned HealthDeps.
  healthcheck::HealthDeps deps(base::Result<std::string> programData, std::function<Snapshot()> snapshot) {
    healthcheck::HealthDeps d;
    d.programData = [this, programData] {
      ++programDataCalls;
      return programData;
    };
    // The name is recorded before the snapshot runs, so it is kept even if the snapshot throws.
    d.snapshot = [this, snapshot](const std::string& name) {
      snapshotNames.push_back(name);
      return snapshot();
    };
    // Gives a valid marker for pid 100 whatever folder is asked for; the folder is checked
    // afterwards through markerDirs.
    d.readMarker = [this](const std::string& dir) {
      markerDirs.push_back(dir);
      return base::Result<MarkerFile>(marker(100));
    };
    d.clock = &clock;
    d.log = [this](const std::string& line) { log.push_back(line); };
    // Keeps each call, so a test can tell one completion from none or two.
    d.completion = [this](const base::Error& result) { completions.push_back(result); };
    return d;
  }
};

// Faults found before the loop must still reach the completion callback, once and with the same
// message as the returned error. Otherwise whoever waits for the outcome would not hear of it.
TEST(WaitDaemonHealthyFor, FailsBeforeTheLoopAndStillCompletes) {
  struct Case {
    const char* name;
    std::string version;
    base::Result<std::string> programData;
    std::string want;
  };
  // ProgramData can fail in two ways: the lookup returns an error, or it succeeds with an empty
  // path. Both are refused, with different messages.
  const Case cases[] = {
      {"no target version", "", std::string("C:\\ProgramData"),
       "the new daemon did not prove healthy: no target version to check the daemon against"},
      {"ProgramData unresolved", kTarget, base::New("known folder: not found"),
       "the new daemon did not prove healthy: cannot resolve ProgramData: known folder: not found"},
      {"ProgramData empty", kTarget, std::string(""),
       "the new daemon did not prove healthy: ProgramData is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForRun run;
    base::Error err = healthcheck::waitDaemonHealthyFor(run.deps(c.programData, [] { return running(100); }),
                                                        "Kestrova Service", c.version);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(base::Is(err, healthcheck::ErrDaemonUnhealthy));
    // Stops here if the count is wrong, since the next line reads element 0.
    ASSERT_EQ(run.completions.size(), 1u);
    EXPECT_EQ(run.completions[0].message(), c.want);
    // The service is healthy in this setup, so an empty list and an unmoved clock prove that the
    // loop was not entered.
    EXPECT_TRUE(run.snapshotNames.empty());
    EXPECT_EQ(run.clock.Elapsed(), Duration(0));
  }
}

TEST(WaitDaemonHealthyFor, RunsTheFixedCheckOnTheStateFolder) {
  ForRun ok;
  base::Error err = healthcheck::waitDaemonHealthyFor(
      ok.deps(std::string("C:\\ProgramData"), [] { return running(100); }), "Kestrova Service", kTarget);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(ok.completions.size(), 1u);
  EXPECT_FALSE(ok.completions[0]);
  EXPECT_EQ(ok.clock.Elapsed(), 15s);
  // 30 waits of 500 ms make up the 15 s window: the first poll happens at 0 and the 31st declares
  // success.
  EXPECT_EQ(ok.clock.Slept(), std::vector<Duration>(30, 500ms));
  ASSERT_FALSE(ok.markerDirs.empty());
  // The marker folder is derived from ProgramData and not passed in by the caller.
  EXPECT_EQ(ok.markerDirs[0], "C:\\ProgramData\\Kestrova\\state");
  EXPECT_EQ(ok.snapshotNames[0], "Kestrova Service");
  EXPECT_EQ(ok.log, (std::vector<std::string>{healthy(100, "15s")}));

  ForRun bad;
  err = healthcheck::waitDaemonHealthyFor(
      bad.deps(std::string("C:\\ProgramData\\"), [] { return notRunning(); }), "Kestrova Service", kTarget);
  EXPECT_EQ(err.message(),
            "the new daemon did not prove healthy: not healthy within 1m0s: the service is not RUNNING");
  EXPECT_EQ(bad.clock.Elapsed(), 60s);
  ASSERT_EQ(bad.completions.size(), 1u);
  // The completion receives the same error that the caller gets back.
  EXPECT_EQ(bad.completions[0], err);
}

// An exception leaves no result to report, so the completion gets a fixed failure instead. The
// exception itself still reaches the caller, and its text "query broke" does not appear in the
// completion's message.
TEST(WaitDaemonHealthyFor, AThrowingQueryStillCompletes) {
  ForRun run;
  healthcheck::HealthDeps deps =
      run.deps(std::string("C:\\ProgramData"), []() -> Snapshot { throw std::runtime_error("query broke"); });
  EXPECT_THROW(healthcheck::waitDaemonHealthyFor(deps, "Kestrova Service", kTarget).ignore(),
               std::runtime_error);
  ASSERT_EQ(run.completions.size(), 1u);
  EXPECT_EQ(run.completions[0].message(),
            "the new daemon did not prove healthy: the check ended unexpectedly");
}

// releaseOnCompletion adapts a callback that takes a bool to one that takes the check's error: no
// error becomes true, any error becomes false.
TEST(WaitDaemonHealthy, ReleasesTheBlockWithTheOutcome) {
  std::vector<bool> released;
  auto release = [&](bool healthy) { released.push_back(healthy); };
  healthcheck::releaseOnCompletion(release)(base::Error());
  healthcheck::releaseOnCompletion(release)(base::New("x"));
  EXPECT_EQ(released, (std::vector<bool>{true, false}));

  // The production entry with no target version fails at once and still releases.
  released.clear();
  std::vector<std::string> log;
  testutil::ScratchFS s;
  base::FakeClock clock;
  // The empty version makes the check fail before it queries the service, so the test needs no
  // such service to exist.
  base::Error err = healthcheck::WaitDaemonHealthy(s.shared(), clock, "Kestrova Service", "", release,
                                                   [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(err.message(),
            "the new daemon did not prove healthy: no target version to check the daemon against");
  // Exactly one release, and with false: an early failure must not leave the block in place or
  // report success.
  EXPECT_EQ(released, (std::vector<bool>{false}));
}

}  // namespace
