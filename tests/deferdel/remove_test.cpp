// The install-tree removal: the five-minute retry on a fake clock, the single attempt
// of an uninstaller running from inside, the leave-alone checks (replaced folder,
// service, apply lock) and the undo of the queue; the service-state reading; and
// the portable halves of the production entry points on real files.
#include "deferdel/remove.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/fmt.h"
#include "base/syserr.h"
#include "host/fs_scratch.h"

namespace {

using namespace std::chrono_literals;

// The fakes compare against this path, but many expected log texts below spell it out as a
// literal, so a change here has to be repeated in those strings. The tests on real files use a
// scratch directory instead.
const std::string kDir = "C:\\Program Files\\Kestrova";

// Everything RemoveInstallTree works through, recorded.
struct Rig {
  // Shared by the fake removal, which advances it, and the code under test, which sleeps on it.
  // Slept() records the waits only, so a test can tell the pauses between attempts from the time
  // the attempts themselves took.
  base::FakeClock clock;
  // The default is 1073741824, far above the 61 attempts of the longest case, so a Rig left alone
  // models a folder that never comes free.
  int removeFailures = 1 << 30;  // attempts that fail before one succeeds
  // At zero only the waits move the clock, which gives the full 61 attempts. Above zero, each
  // attempt uses up part of the five minutes.
  base::Duration removeTakes{0};
  int removes = 0;
  int clears = 0;
  base::Error clearErr;
  std::vector<std::string> queued;
  std::vector<std::string> lines;
  std::vector<std::string> order;  // "clear" and "schedule" in call order

  // The closures hold this and the address of the clock, so the Rig must outlive the returned
  // TreeEnv and stay where it is. The selfExe, identity and superseded hooks stay unset, which
  // leaves those checks out; a test that needs one assigns it on its own copy.
  deferdel::TreeEnv env() {
    deferdel::TreeEnv e;
    e.removeAll = [this](const std::string& p) -> base::Error {
      EXPECT_EQ(p, kDir);
      ++removes;
      // Time passes before the outcome is known, so a failed attempt costs as much as a successful
      // one.
      clock.Advance(removeTakes);
      // The counter has already been raised: with removeFailures = 2, attempts 1 and 2 fail and
      // attempt 3 gets through because 3 <= 2 is false.
      if (removes <= removeFailures) return base::New("file in use");
      return base::Error::success();
    };
    e.clock = &clock;
    e.clearStale = [this] {
      ++clears;
      // Recorded even when clearErr makes the call fail, so the order shows that clearing was
      // tried and not that it worked.
      order.push_back("clear");
      return clearErr;
    };
    // A small tree seen from three places. The install dir holds one file and one directory, its
    // parent shows it as a plain directory, and any other path, here app, holds one file. The
    // parent's answer is needed because a root missing from its parent's listing is refused.
    // Together this makes four queue entries: a.dll, app\Kestrova.exe, app and the root.
    e.readDir = [](const std::string& d) -> base::Result<std::vector<deferdel::Entry>> {
      if (d == kDir) return std::vector<deferdel::Entry>{{"a.dll", false, false}, {"app", true, false}};
      if (d == "C:\\Program Files") return std::vector<deferdel::Entry>{{"Kestrova", true, false}};
      return std::vector<deferdel::Entry>{{"Kestrova.exe", false, false}};
    };
    // False for every path stands for an admin-only tree. A true answer for the root or its parent
    // would refuse the whole schedule.
    e.userWritable = [](const std::string&) -> base::Result<bool> { return false; };
    e.schedule = [this](const std::string& p) {
      queued.push_back(p);
      order.push_back("schedule");
      return base::Error::success();
    };
    // The scheduler rejects a cap of 0 instead of reading it as unlimited, so a positive one has
    // to be supplied.
    e.max = deferdel::kMaxScheduled;
    e.logf = [this](const std::string& l) { lines.push_back(l); };
    return e;
  }
};

const std::string kIncomplete1 =
    "[uninstall] attempt 1: removal incomplete (file in use), retrying every 5s for up to 5m0s";
// The numbers follow from the tree in Rig::env: a.dll and app\Kestrova.exe are the 2 files, app
// and the install dir the 2 directories, 4 paths together. A change to that fake listing has to be
// carried over here.
const std::string kSummary =
    "[uninstall] install dir NOT removed: 2 files remain on disk; reboot-delete scheduled for 4 paths (2 "
    "files, 2 "
    "directories), 0 failed, 0 reparse points left alone, 0 directories skipped, truncated=false";

TEST(RemoveInstallTree, RemovedOnTheThirdAttempt) {
  Rig r;
  r.removeFailures = 2;
  auto out = deferdel::RemoveInstallTree(kDir, r.env());
  EXPECT_TRUE(out.Removed);
  EXPECT_EQ(out.Attempts, 3);
  EXPECT_FALSE(out.LeftAlone);
  EXPECT_FALSE(out.Err);
  // Waits fall only between attempts, so three attempts mean two waits, with none before the first
  // or after the last.
  EXPECT_EQ(r.clock.Slept(), (std::vector<base::Duration>{5s, 5s}));
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                kIncomplete1, "[uninstall] install dir removed on attempt 3: C:\\Program Files\\Kestrova"}));
  // Success ends the run before any queue work: nothing is scheduled, and entries left by earlier
  // runs are not cleared either.
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(r.clears, 0);
}

TEST(RemoveInstallTree, ALockedFolderIsRetriedFiveMinutesThenQueued) {
  Rig r;
  auto out = deferdel::RemoveInstallTree(kDir, r.env());
  EXPECT_FALSE(out.Removed);
  // Attempt 1 runs at 0 s and each later one 5 s after the one before, so attempt 61 starts at 60
  // * 5 = 300 s. The budget is then used up and no further wait follows.
  EXPECT_EQ(out.Attempts, 61);
  EXPECT_EQ(r.clock.Slept().size(), 60u);
  EXPECT_EQ(r.clock.Elapsed(), 300s);
  std::vector<std::string> want = {kIncomplete1};
  // After the first failure only every twelfth one is logged. Twelve rounds of 5 s make one line a
  // minute, and the failures in between, such as attempts 2 to 11, stay silent; comparing the full
  // list below proves that.
  for (int n : {12, 24, 36, 48, 60}) {
    want.push_back(base::Sprintf(
        "[uninstall] attempt %d: removal incomplete (file in use), retrying every 5s for up to 5m0s", n));
  }
  want.push_back("[uninstall] could not remove C:\\Program Files\\Kestrova after 61 attempts (file in use)");
  want.push_back(kSummary);
  EXPECT_EQ(r.lines, want);
  // Entries of earlier runs go before the new ones are queued.
  EXPECT_EQ(r.order, (std::vector<std::string>{"clear", "schedule", "schedule", "schedule", "schedule"}));
  // Windows deletes a directory at reboot only if it is empty by then, so its contents have to
  // stand ahead of it in the queue: the files first, then app, then the install dir.
  EXPECT_EQ(r.queued,
            (std::vector<std::string>{kDir + "\\a.dll", kDir + "\\app\\Kestrova.exe", kDir + "\\app", kDir}));
  EXPECT_EQ(out.Report.Files, 2);
  EXPECT_EQ(out.Report.Dirs, 2);
  EXPECT_FALSE(out.Err);
}

TEST(RemoveInstallTree, SlowAttemptsEndAtTheTimeBudget) {
  Rig r;
  r.removeTakes = 10s;  // each round: 10 s of trying, 5 s of waiting
  auto out = deferdel::RemoveInstallTree(kDir, r.env());
  // Attempt n ends at 15n - 5 seconds. The budget is checked between attempts and does not
  // interrupt one, so attempt 21 still starts at 300 s and overruns to 310 s.
  EXPECT_EQ(out.Attempts, 21);  // after 20: 295 s passed, one more; after 21: 310 s
  EXPECT_EQ(r.clock.Slept().size(), 20u);
  EXPECT_EQ(r.queued.size(), 4u);
}

// An executable running from the folder keeps its own file locked, so waiting cannot help. What
// counts is a path strictly below the install dir, compared without regard to case and at a
// separator: Kestrova.old shares the prefix but is a sibling and gets the full retry.
TEST(RemoveInstallTree, AnUninstallerInsideTheFolderTriesOnce) {
  struct Case {
    std::string name;
    // Path and error are independent. A path that came with an error is still compared, so an
    // unresolved one inside the folder gives one attempt. Only an empty path leaves the location
    // unknown, and that falls back to all 61 attempts.
    syspaths::ExecutablePath self;
    int attempts;
  } cases[] = {
      {"inside", {kDir + "\\uninstall.exe", {}}, 1},
      {"inside, other case", {"c:\\program files\\KESTROVA\\bin\\u.exe", {}}, 1},
      {"unresolved but inside", {kDir + "\\uninstall.exe", base::New("resolve: denied")}, 1},
      {"beside it", {"C:\\Program Files\\Kestrova.old\\uninstall.exe", {}}, 61},
      {"unknown", {"", base::New("executable path: denied")}, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    deferdel::TreeEnv e = r.env();
    e.selfExe = [&] { return c.self; };
    auto out = deferdel::RemoveInstallTree(kDir, e);
    EXPECT_EQ(out.Attempts, c.attempts);
    EXPECT_EQ(r.queued.size(), 4u) << "the tree is queued after the last attempt";
    if (c.attempts == 1) {
      EXPECT_TRUE(r.clock.Slept().empty());
      ASSERT_FALSE(r.lines.empty());
      // The announcement comes before the first attempt is made, so it precedes the line about
      // attempt 1.
      EXPECT_EQ(r.lines[0],
                base::Sprintf("[uninstall] %s runs from inside C:\\Program Files\\Kestrova and locks "
                              "it: one attempt, then the reboot-delete (no 5m0s wait)",
                              c.self.path));
      EXPECT_EQ(r.lines[1], kIncomplete1);
    }
  }
}

TEST(RemoveInstallTree, AReplacedFolderIsLeftAlone) {
  struct Case {
    std::string name;
    // The first answer is taken before attempt 1, the next before each later attempt.
    std::vector<base::Result<deferdel::DirID>> ids;
    int attempts;
    bool leftAlone;
    std::string line;
  } cases[] = {
      {"deleted and re-created by a new install",
       {deferdel::DirID{"1:00000000000000a1", true}, deferdel::DirID{"", false},
        deferdel::DirID{"1:00000000000000a1", true}},
       2,
       true,
       "[uninstall] the install dir was removed and is back: leaving C:\\Program Files\\Kestrova alone"},
      {"another directory in its place",
       {deferdel::DirID{"1:00000000000000a1", true}, deferdel::DirID{"1:00000000000000b2", true}},
       1,
       true,
       "[uninstall] the install dir is a different directory now: leaving C:\\Program Files\\Kestrova alone"},
      {"identity unreadable later",
       {deferdel::DirID{"1:00000000000000a1", true}, base::Error(base::New("denied"))},
       1,
       true,
       "[uninstall] cannot read the identity of the install dir: denied: leaving C:\\Program Files\\Kestrova "
       "alone"},
      {"unreadable at the start: the signal is off",
       {base::Error(base::New("denied")), deferdel::DirID{"", false}},
       61,
       false,
       "[uninstall] cannot read the identity of C:\\Program Files\\Kestrova (denied): the directory-replaced "
       "signal is off"},
      {"missing at the start: the signal is off",
       {deferdel::DirID{"", false}, deferdel::DirID{"x", true}},
       61,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    deferdel::TreeEnv e = r.env();
    // Each case gets its own copy, because the hook below uses the answers up.
    std::deque<base::Result<deferdel::DirID>> ids(c.ids.begin(), c.ids.end());
    e.identity = [&](const std::string& p) -> base::Result<deferdel::DirID> {
      EXPECT_EQ(p, kDir);
      // One answer is kept back for good, so the hook can be asked as often as the retry loop
      // likes without running dry; the cases with 61 attempts depend on this.
      if (ids.size() > 1) {
        auto id = ids.front();
        ids.pop_front();
        return id;
      }
      return ids.front();  // the last answer stays
    };
    auto out = deferdel::RemoveInstallTree(kDir, e);
    EXPECT_EQ(out.Attempts, c.attempts);
    EXPECT_EQ(out.LeftAlone, c.leftAlone);
    if (c.leftAlone) {
      // Leaving the folder alone covers the reboot queue too: no new entries are made and the old
      // ones are not cleared.
      EXPECT_TRUE(r.queued.empty());
      EXPECT_EQ(r.clears, 0);
      EXPECT_EQ(r.lines.back(), c.line);
    } else {
      EXPECT_EQ(r.queued.size(), 4u);
      // An empty text means the case expects no particular first line. When there is one, it comes
      // before the first attempt's line.
      if (!c.line.empty()) {
        EXPECT_EQ(r.lines.front(), c.line);
      }
    }
  }
}

TEST(RemoveInstallTree, TakenOverWhileWaitingOrAfterQueuing) {
  // Taken over before the third attempt: nothing queued.
  {
    Rig r;
    deferdel::TreeEnv e = r.env();
    int asks = 0;
    // The question is asked before every attempt except the first: the first answer, false, allows
    // attempt 2, and the second, true, stops the run before attempt 3.
    e.superseded = [&] { return ++asks == 2; };
    auto out = deferdel::RemoveInstallTree(kDir, e);
    EXPECT_EQ(out.Attempts, 2);
    EXPECT_TRUE(out.LeftAlone);
    EXPECT_TRUE(r.queued.empty());
    EXPECT_EQ(
        r.lines.back(),
        "[uninstall] a new install owns C:\\Program Files\\Kestrova: leaving the remaining files alone");
  }
  // Taken over just after queuing: the queue is undone, or the failure to undo it logged.
  for (bool undoFails : {false, true}) {
    SCOPED_TRACE(undoFails);
    Rig r;
    deferdel::TreeEnv e = r.env();
    // Stays false through all 61 attempts and turns true with the first queued path, so the
    // takeover is noticed only by the check made after scheduling.
    e.superseded = [&] { return !r.queued.empty(); };
    if (undoFails) {
      // The same hook serves twice in one run. Call 1 clears old entries before scheduling and has
      // to succeed here; call 2 is the undo, and only that one fails.
      e.clearStale = [&] {
        ++r.clears;
        return r.clears == 2 ? base::New("registry denied") : base::Error::success();
      };
    }
    auto out = deferdel::RemoveInstallTree(kDir, e);
    EXPECT_EQ(out.Attempts, 61);
    EXPECT_TRUE(out.LeftAlone);
    EXPECT_EQ(r.clears, 2);
    EXPECT_EQ(r.queued.size(), 4u);
    // The takeover is reported first and the result of the undo last, so the final two lines are
    // read from the end; the retry lines before them do not matter here.
    EXPECT_EQ(
        r.lines[r.lines.size() - 2],
        "[uninstall] a new install owns C:\\Program Files\\Kestrova: leaving the remaining files alone");
    EXPECT_EQ(r.lines.back(), undoFails ? "[uninstall] warning: could not undo the 4 queued reboot-deletes: "
                                          "registry denied"
                                        : "[uninstall] undid the 4 reboot-deletes queued for C:\\Program "
                                          "Files\\Kestrova");
  }
}

TEST(RemoveInstallTree, RefusalsAndSchedulingFailures) {
  {
    Rig r;
    auto out = deferdel::RemoveInstallTree("C:\\", r.env());
    // The refusal comes before the first removal attempt, not just before scheduling, so a drive
    // root is never handed to removeAll.
    EXPECT_EQ(r.removes, 0);
    ASSERT_TRUE(out.Err);
    // The path appears twice in different forms: the outer quote escapes the backslash and shows
    // two, the inner message shows the single one.
    EXPECT_EQ(r.lines,
              std::vector<std::string>{"[uninstall] refusing to remove \"C:\\\\\": deferdel: install dir "
                                       "\"C:\\\" is a drive root"});
  }
  {
    Rig r;
    deferdel::TreeEnv e = r.env();
    // Only the install dir itself is reported as writable. That does not stop the removal
    // attempts, but afterwards it refuses the whole schedule, so even a.dll is not queued.
    e.userWritable = [](const std::string& p) -> base::Result<bool> { return p == kDir; };
    // A failed clearing is only a warning and scheduling goes on. The error returned at the end is
    // therefore the refusal and not this one.
    r.clearErr = base::New("registry denied");
    auto out = deferdel::RemoveInstallTree(kDir, e);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.message(), "deferdel: \"C:\\Program Files\\Kestrova\" is writable by a standard user");
    EXPECT_TRUE(r.queued.empty());
    // Guards the index below: size() is unsigned, so size() - 2 would wrap around on a shorter
    // list.
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[r.lines.size() - 2],
              "[uninstall] warning: clear stale pending deletes: registry denied (scheduling anyway)");
    EXPECT_EQ(
        r.lines.back(),
        "[uninstall] reboot-delete NOT scheduled for C:\\Program Files\\Kestrova: deferdel: \"C:\\Program "
        "Files\\Kestrova\" is writable by a standard user");
  }
}

TEST(ServiceTakenOver, WhatTheServiceQuerySays) {
  // Builds the text sc query prints for a registered service, with CRLF line ends and a line of
  // flags after the state. The caller passes number and name together, for example "4  RUNNING".
  auto sc = [](const std::string& state) {
    return "\r\nSERVICE_NAME: Kestrova Service \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
           "        STATE              : " +
           state + " \r\n                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n";
  };
  base::Error exit1060 = base::New("exit status 1060");
  struct Case {
    std::string name;
    deferdel::ServiceQuery q;
    // False only where the answer proves that the old service is gone or going: absent, marked for
    // deletion, stopped or stopping. Everything else, including a failed query, a paused service
    // and unreadable output, counts as taken over, so doubt leaves the files in place.
    bool takenOver;
    std::string reason;
  } cases[] = {
      {"absent", {"", exit1060, 1060}, false, "service does not exist"},
      {"marked for deletion",
       {"", base::New("exit status 1072"), 1072},
       false,
       "service is marked for deletion"},
      {"access denied", {"", base::New("exit status 5"), 5}, true, "sc query failed: exit status 5"},
      {"did not start",
       {"", base::New("start sc.exe: not found"), std::nullopt},
       true,
       "sc query failed: start sc.exe: not found"},
      {"running", {sc("4  RUNNING"), {}, std::nullopt}, true, "service is RUNNING"},
      {"start pending", {sc("2  START_PENDING"), {}, std::nullopt}, true, "service is START_PENDING"},
      {"stopped", {sc("1  STOPPED"), {}, std::nullopt}, false, "service is registered but STOPPED"},
      {"stop pending",
       {sc("3  STOP_PENDING"), {}, std::nullopt},
       false,
       "service is registered but STOP_PENDING"},
      {"paused",
       {sc("7  PAUSED"), {}, std::nullopt},
       true,
       "service state PAUSED is not one that proves the old service is going away"},
      {"no state", {"SERVICE_NAME: x\r\n", {}, std::nullopt}, true, "sc query: no STATE line in the output"},
      {"state without a name",
       {"STATE : 4\r\n", {}, std::nullopt},
       true,
       "sc query: no STATE line in the output"},
      {"misshapen STATE lines are passed over",
       {"STATEFUL: 9 RUNNING\nSTATE 4 RUNNING\n  STATE  :  1   STOPPED\nSTATE : 4 RUNNING\n",
        {},
        std::nullopt},
       false,
       "service is registered but STOPPED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the misshapen case STATEFUL is a longer word and "STATE 4 RUNNING" has no colon, so both
    // are passed over. The third line is the first that fits and gives STOPPED; the RUNNING line
    // after it is not considered. A number without a name does not fit either.
    auto t = deferdel::ServiceTakenOver(c.q);
    EXPECT_EQ(t.takenOver, c.takenOver);
    EXPECT_EQ(t.reason, c.reason);
  }
}

// The apply lock and the service behind Superseded's seams.
struct Probe {
  // Stopped by default, so the service check passes and the run gets as far as the apply lock.
  std::string state = "1  STOPPED";
  bool held = false;
  // Whether the lock file was there before the probe. It decides if the file may be removed
  // afterwards.
  bool existed = true;
  // locks counts attempts, including those that fail because the lock is held; releases counts
  // only locks that were obtained and given back.
  int locks = 0, releases = 0, removals = 0;
  std::vector<std::string> lines;

  // A flag set to false hands over an empty function, which is how a seam that was never wired
  // looks to Superseded.
  bool run(bool withProbe = true, bool withLock = true, bool withExisted = true) {
    deferdel::ServiceProbe probe;
    if (withProbe)
      probe = [this] { return deferdel::ServiceQuery{"STATE : " + state + "\n", {}, std::nullopt}; };
    deferdel::TryLockFunc lock;
    if (withLock) {
      lock = [this]() -> base::Result<applylock::ApplyLock> {
        ++locks;
        if (held) return base::New("updatesig: the lock file is held by another handle");
        // The callback runs when the lock is given up, so releases == 1 after the call shows that
        // the probe did not keep it.
        return applylock::ApplyLock([this] { ++releases; });
      };
    }
    std::function<bool()> existedFn;
    if (withExisted) existedFn = [this] { return existed; };
    return deferdel::Superseded(
        probe, lock, existedFn,
        [this] {
          ++removals;
          return base::Error::success();
        },
        [this](const std::string& l) { lines.push_back(l); });
  }
};

TEST(Superseded, ServiceFirstThenTheApplyLockWithoutWaiting) {
  {
    Probe p;
    EXPECT_FALSE(p.run());
    EXPECT_EQ(p.locks, 1);
    EXPECT_EQ(p.releases, 1);
    EXPECT_EQ(p.removals, 0) << "a lock file that was there before stays";
    EXPECT_TRUE(p.lines.empty());
  }
  {
    Probe p;
    p.existed = false;
    EXPECT_FALSE(p.run());
    EXPECT_EQ(p.releases, 1);
    EXPECT_EQ(p.removals, 1) << "the lock file the probe created is removed";
  }
  {
    Probe p;
    // Has no effect on the outcome here, since the function that would report it is not passed.
    // The file must stay, because nothing shows that the probe created it.
    p.existed = false;
    EXPECT_FALSE(p.run(true, true, false));
    EXPECT_EQ(p.removals, 0) << "without the existence test the file counts as existing";
  }
  {
    Probe p;
    p.state = "4  RUNNING";
    EXPECT_TRUE(p.run());
    // A running service settles the question, so the lock is not even tried and no lock file can
    // be created on the way.
    EXPECT_EQ(p.locks, 0);
    EXPECT_EQ(p.lines, std::vector<std::string>{
                           "[uninstall] service is RUNNING: treating the install dir as taken over"});
  }
  {
    Probe p;
    p.held = true;
    EXPECT_TRUE(p.run());
    EXPECT_EQ(p.releases, 0);
    EXPECT_EQ(p.lines, std::vector<std::string>{"[uninstall] apply lock: updatesig: the lock file is held by "
                                                "another handle: treating the install dir as taken over"});
  }
  // Either missing seam alone is enough for the answer "taken over": without both checks nothing
  // proves that the folder is still free to delete.
  for (auto [probe, lock] : {std::pair{false, true}, std::pair{true, false}}) {
    Probe p;
    EXPECT_TRUE(p.run(probe, lock));
    EXPECT_EQ(p.lines,
              std::vector<std::string>{
                  "[uninstall] supersede probe is not wired: treating the install dir as taken over"});
  }
}

// A lock primitive that, like the real one, creates the lock file it opens.
base::Result<applylock::ApplyLock> createLock(host::FileSystem& fs, const std::string& path) {
  // Truncate works whether or not the file exists, so the same helper can prepare the earlier lock
  // file and play the probe's lock.
  auto f = fs.Create(path, host::CreateMode::Truncate);
  if (!f) return f.error();
  // Closed at once, so no open handle stands in the way when the probe removes the file. That
  // leaves the returned lock with nothing to do on release.
  if (base::Error err = (*f)->Close()) return err;
  return applylock::ApplyLock([] {});
}

TEST(InstallSuperseded, TheLockFileTheProbeCreatedIsRemoved) {
  for (bool existedBefore : {false, true}) {
    SCOPED_TRACE(existedBefore);
    hosttest::Scratch s;
    const std::string dir = s.Path("Kestrova");
    const std::string lockFile = s.Path("Kestrova.apply.lock");
    if (existedBefore) {
      ASSERT_FALSE(createLock(s.fs(), lockFile).error());
    }
    std::vector<std::string> paths;
    // The directory is passed with a trailing separator on purpose. The lock's name is the
    // directory's plus .apply.lock, so without cleaning the path first it would land inside the
    // folder instead of beside it.
    bool taken = deferdel::installSupersededWith(
        dir + "\\",
        [] {
          return deferdel::ServiceQuery{"STATE : 1 STOPPED", {}, std::nullopt};
        },
        [&](const std::string& p) {
          paths.push_back(p);
          return createLock(s.fs(), p);
        },
        s.fs(), nullptr);
    EXPECT_FALSE(taken);
    EXPECT_EQ(paths, std::vector<std::string>{lockFile}) << "the lock file of the cleaned install dir";
    // One comparison covers both rounds: a lock file from before survives, and one made by the
    // probe is gone.
    EXPECT_EQ(s.fs().Lstat(lockFile).ok(), existedBefore);
  }
}

TEST(RemoveInstallDir, OnlyAnExistingDirectoryIsRemoved) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  std::vector<std::string> lines;
  // Only removal, clock and log are set. That is enough because the directory goes on the first
  // attempt, so nothing is ever scheduled.
  deferdel::TreeEnv e;
  base::FakeClock clock;
  e.removeAll = [&](const std::string& p) { return s.fs().RemoveAll(p); };
  e.clock = &clock;
  e.logf = [&](const std::string& l) { lines.push_back(l); };

  deferdel::RemoveInstallDirWith(s.fs(), dir, e);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[uninstall] install dir " + dir + " not found -- already removed"});

  lines.clear();
  // A regular file now has the folder's name. It gets the same "not found" message as an empty
  // place, because only a directory counts as the install dir.
  auto f = s.fs().Create(dir, host::CreateMode::Exclusive);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Close());
  deferdel::RemoveInstallDirWith(s.fs(), dir, e);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[uninstall] install dir " + dir + " not found -- already removed"});
  EXPECT_TRUE(s.fs().Lstat(dir).ok()) << "a file in the folder's place is not touched";

  lines.clear();
  // The file has to go first, or Mkdir would fail on the taken name.
  ASSERT_FALSE(s.fs().Remove(dir));
  ASSERT_FALSE(s.fs().Mkdir(dir));
  // Makes the directory non-empty, so the removal has to take a tree and not just a single entry.
  ASSERT_FALSE(s.fs().Mkdir(dir + "\\app"));
  deferdel::RemoveInstallDirWith(s.fs(), dir, e);
  EXPECT_EQ(lines, (std::vector<std::string>{"[uninstall] removing install dir " + dir,
                                             "[uninstall] install dir removed on attempt 1: " + dir}));
  EXPECT_TRUE(base::Is(s.fs().Lstat(dir).error(), base::ErrNotExist));
}

TEST(ScheduleTreeDeleteOnReboot, QueuesInsideTheInstallTreeAndSummarises) {
  std::vector<std::string> queued, lines;
  deferdel::TreeOps ops{
      [](const std::string& d) -> base::Result<std::vector<deferdel::Entry>> {
        // One entry of each kind: a plain file, a link and a directory that the second function
        // reports as user-writable. Only the file can be queued.
        if (d.ends_with("Kestrova.staging.1")) {
          return std::vector<deferdel::Entry>{{"a", false, false}, {"l", true, true}, {"u", true, false}};
        }
        // The slot has to appear here as a plain directory, since the root is looked up in its
        // parent's listing before anything below it is queued.
        if (d == "C:\\Program Files") {
          return std::vector<deferdel::Entry>{{"Kestrova", true, false}, {"Kestrova.staging.1", true, false}};
        }
        // Makes any other listing an error, so following the link l or expanding the writable u
        // would show up as a "cannot list" line instead of going unnoticed.
        return base::New("unexpected listing of " + d);
      },
      [](const std::string& p) -> base::Result<bool> { return p.ends_with("\\u"); },
      [&](const std::string& p) {
        queued.push_back(p);
        return base::Error::success();
      }};
  auto installDir = []() -> base::Result<std::string> { return kDir; };
  auto log = [&](const std::string& l) { lines.push_back(l); };

  const std::string slot = kDir + ".staging.1";
  ASSERT_FALSE(deferdel::scheduleTreeDeleteOnRebootWith(installDir, slot, ops, log));
  // The link and the writable directory stay out of the queue, but the slot itself is still added
  // after its file.
  EXPECT_EQ(queued, (std::vector<std::string>{slot + "\\a", slot}));
  EXPECT_EQ(
      lines.back(),
      "[reboot-delete] C:\\Program Files\\Kestrova.staging.1: 1 files + 1 directories queued, 0 failed, 1 "
      "reparse points left alone, 1 directories skipped, truncated=false");

  // A shared prefix is not enough: Kestrova.staging.1 is accepted as belonging to the install dir,
  // Kestrova.netfx is not.
  base::Error err = deferdel::scheduleTreeDeleteOnRebootWith(installDir, kDir + ".netfx", ops, log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "deferdel: \"C:\\Program Files\\Kestrova.netfx\" is not inside the install tree of \"C:\\Program "
            "Files\\Kestrova\"");

  base::Error noDir = base::New("install: Program Files known folder: denied");
  err = deferdel::scheduleTreeDeleteOnRebootWith([&]() -> base::Result<std::string> { return noDir; }, slot,
                                                 ops, log);
  // The error from the directory lookup comes back unchanged, with no prefix added.
  EXPECT_EQ(err, noDir);
}

}  // namespace
