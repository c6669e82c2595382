// The hold over a fake environment and a fake clock: what Begin asks and adds for each
// installed build and kill-switch state, the wait for the new service's own block, the
// 180 s limit, and the release paths racing on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/fmt.h"
#include "killswitch/upgradeblock.h"

namespace {

using namespace std::chrono_literals;
using killswitch::UpgradeBlockEnv;
using killswitch::UpgradeBlockHold;

// The log lines are compared as whole strings, prefix included, so a change of wording in the hold
// has to be made here as well.
const std::string kInForce =
    "[upgrade-block] Setup's own block is in force (dynamic session: Windows removes it if Setup dies)";
const std::string kWrote = "[upgrade-block] wrote the Always intent for the new service";
const std::string kReleased = "[upgrade-block] Setup's own block is released";
const std::string kNewShown = "[upgrade-block] the new service's own block is in force";
const std::string kNewNotShown =
    "[upgrade-block] WARNING: the new service's own block did not show within 10s -- releasing Setup's block "
    "anyway (it must not outlive the swap)";
// One test checks that this line is absent. If the text here drifted from the real one, that check
// would pass without testing anything.
const std::string kLimit = "[upgrade-block] WARNING: the hold reached its 3m0s limit -- releasing";

// The case of "Always" matters: a row below with "always" in lower case gets the block but no
// intent.
const char* kAlwaysSettings = R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})";

// Records every question and effect; answers as configured.
struct FakeEnv {
  std::string version = "10.0.50";
  // Holds either an answer or an error, and the two lead to different log lines: false means not
  // armed, an error means that it cannot be told.
  base::Result<bool> armed = true;
  std::string settings;  // what the users' settings say ("" : no file)
  base::Error addErr;
  base::Error writeErr;
  int daemonShowsAt = 0;  // the question (1-based) from which the new service's block shows; 0: never
  // Cleared, these two flags leave the matching function in the environment empty. The hold has to
  // test for that, because calling an empty std::function throws.
  bool withAfterFunc = true;
  bool withDaemonQuery = true;

  base::FakeClock clock;
  // Atomic because the race tests reach these counters from several threads at once.
  std::atomic<int> armedAsked{0}, alwaysAsked{0}, added{0}, closed{0}, writes{0}, removes{0}, daemonAsked{0},
      timersStopped{0};
  // Has no lock, unlike the lines: timers are started by Begin and Extend, which these tests call
  // from one thread only. A test that raced those two would need one.
  std::vector<base::Duration> timers;
  std::mutex linesMu;
  std::vector<std::string> lines;

  // Returns a copy made under the lock, so a test can look through it while other threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(linesMu);
    return lines;
  }

  // Each call builds a new environment, but all of them work on this object's counters, clock and
  // lines. Tests may therefore pass a fresh f.env() to every step. The functions keep a pointer to
  // this object, so it must outlive whatever holds them.
  UpgradeBlockEnv env() {
    UpgradeBlockEnv e;
    e.oldVersion = [this] { return version; };
    e.armed = [this] {
      ++armedAsked;
      return armed;
    };
    e.alwaysRequested = [this] {
      ++alwaysAsked;
      // The question runs through the real settings parser, with only the file reading replaced.
      // That way the JSON in the tests is judged by the same rules as a user's file.
      return killswitch::anySettingsSaysAlways({"C:\\Users\\ann\\AppData\\Local\\Kestrova\\settings.json"},
                                               [this](const std::string&) -> std::optional<std::string> {
                                                 if (settings.empty()) return std::nullopt;
                                                 return settings;
                                               });
    };
    e.addBlock = [this]() -> base::Result<killswitch::CloseFunc> {
      // Counted before the outcome is decided, so a failed attempt counts as well. The same goes
      // for writes below: a row can expect one write and still no intent written.
      ++added;
      if (addErr) return addErr;
      // Counts every call and does not guard against repeats, so a hold that closed its block
      // twice would show up as 2.
      return killswitch::CloseFunc([this] { ++closed; });
    };
    e.writeIntent = [this] {
      ++writes;
      return writeErr;
    };
    e.removeIntent = [this] { ++removes; };
    if (withDaemonQuery) {
      e.daemonBlockInForce = [this] {
        // Each question keeps its own number in n. Reading the counter again for the comparison
        // could pick up another thread's increment.
        int n = ++daemonAsked;
        return daemonShowsAt > 0 && n >= daemonShowsAt;
      };
    }
    // Sleeping on the fake clock takes no real time, and each duration is recorded. It is the same
    // clock that drives the timers, but the longest wait here, 10 s, stays well short of the 180 s
    // limit.
    e.sleep = [this](base::Duration d) { clock.Sleep(d); };
    if (withAfterFunc) {
      e.afterFunc = [this](base::Duration d, std::function<void()> f) -> killswitch::CloseFunc {
        timers.push_back(d);
        auto t = clock.AfterFunc(d, std::move(f));
        return [this, t] {
          // Counts calls to the stop function, whether or not the timer had already fired.
          ++timersStopped;
          t->Stop();
        };
      };
    }
    e.logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(linesMu);
      lines.push_back(line);
    };
    return e;
  }
};

TEST(PlanUpgradeBlock, InstalledBuildArmedStateAndMode) {
  const base::Error denied = base::New("access denied");
  struct Case {
    const char* installed;
    bool armed;
    base::Error armedErr;
    bool always;
    // The intent is planned only together with the block. A mode of Always on its own, with the
    // kill switch not armed, plans neither.
    bool add, intent;
    std::string reason;
  } cases[] = {
      {"10.0.58",
       true,
       {},
       true,
       false,
       false,
       "the installed build 10.0.58 keeps the kill-switch block when its service stops (task 856)"},
      {"11.2",
       true,
       {},
       false,
       false,
       false,
       "the installed build 11.2 keeps the kill-switch block when its service stops (task 856)"},
      // An error is not asked for a build that keeps its block; it would not matter.
      {"10.0.58.1", false, denied, false, false, false,
       "the installed build 10.0.58.1 keeps the kill-switch block when its service stops (task 856)"},
      {"10.0.57.9",
       true,
       {},
       false,
       true,
       false,
       R"(the kill switch is armed and the installed build ("10.0.57.9") disarms it when its service stops)"},
      {"10.0.50", false, {}, true, false, false, "the kill switch is not armed"},
      {"10.0.50", true, denied, true, false, false,
       "cannot tell whether the kill switch is armed (access denied) -- adding nothing"},
      // An unreadable or malformed version counts as old.
      {"",
       true,
       {},
       true,
       true,
       true,
       R"(the kill switch is armed and the installed build ("") disarms it when its service stops; the user's mode is Always)"},
      {"10.0.x",
       true,
       {},
       false,
       true,
       false,
       R"(the kill switch is armed and the installed build ("10.0.x") disarms it when its service stops)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%q armed=%t err=%v always=%t", c.installed, c.armed, c.armedErr, c.always));
    killswitch::UpgradePlan p = killswitch::planUpgradeBlock(c.installed, c.armed, c.armedErr, c.always);
    EXPECT_EQ(p.AddBlock, c.add);
    EXPECT_EQ(p.WriteIntent, c.intent);
    EXPECT_EQ(p.Reason, c.reason);
  }
}

// The questions are asked one after the other and each only if the one before calls for it: a
// build that keeps its block is not asked whether it is armed, and one that is not armed is not
// asked for the mode. The counters in each row pin that down.
TEST(HoldBegin, WhatIsAskedAddedWrittenAndLogged) {
  // When the settings say Always, the same reason is expected with "; the user's mode is Always"
  // appended, which the rows do by concatenation.
  const std::string armedOld =
      R"([upgrade-block] the kill switch is armed and the installed build ("10.0.50") disarms it when its service stops)";
  const std::string addWarn =
      "[upgrade-block] WARNING: could not add Setup's own block (engine busy) -- the swap goes on without it";
  const std::string writeWarn =
      "[upgrade-block] WARNING: could not write the Always intent (kill-switch intent: the existing "
      "kill-switch "
      "intent file is not trusted) -- the new service will not arm at start";
  struct Case {
    const char* name;
    std::string version;
    base::Result<bool> armed;
    std::string settings;
    base::Error addErr, writeErr;
    // What Begin returns: whether a block is in force, not whether all went well. It is
    // independent of wroteIntent. If adding the block fails, the intent can still be written, and
    // if writing fails, the block stays.
    bool inForce;
    int armedAsked, alwaysAsked, added, writes;
    bool wroteIntent;
    std::vector<std::string> lines;
  } cases[] = {
      {"a build that keeps its block: nothing asked, added or written",
       "10.0.58",
       true,
       kAlwaysSettings,
       {},
       {},
       false,
       0,
       0,
       0,
       0,
       false,
       {"[upgrade-block] the installed build 10.0.58 keeps the kill-switch block when its service stops "
        "(task "
        "856)"}},
      {"an old build, not armed: the mode is not asked",
       "10.0.50",
       false,
       kAlwaysSettings,
       {},
       {},
       false,
       1,
       0,
       0,
       0,
       false,
       {"[upgrade-block] the kill switch is not armed"}},
      {"the armed state cannot be told: nothing is assumed",
       "10.0.50",
       base::New("0x6E4"),
       kAlwaysSettings,
       {},
       {},
       false,
       1,
       0,
       0,
       0,
       false,
       {"[upgrade-block] cannot tell whether the kill switch is armed (0x6E4) -- adding nothing"}},
      {"version unreadable and armed: the block is added",
       "",
       true,
       "",
       {},
       {},
       true,
       1,
       1,
       1,
       0,
       false,
       {R"([upgrade-block] the kill switch is armed and the installed build ("") disarms it when its service stops)",
        kInForce}},
      {"armed, the mode is \"always\" in lower case: added, no intent",
       "10.0.50",
       true,
       R"({"KillSwitchEnabled":true,"KillSwitchActivation":"always"})",
       {},
       {},
       true,
       1,
       1,
       1,
       0,
       false,
       {armedOld, kInForce}},
      {"armed and Always: added and the intent written",
       "10.0.50",
       true,
       kAlwaysSettings,
       {},
       {},
       true,
       1,
       1,
       1,
       1,
       true,
       {armedOld + "; the user's mode is Always", kInForce, kWrote}},
      {"the block cannot be added: the intent is still written",
       "10.0.50",
       true,
       kAlwaysSettings,
       base::New("engine busy"),
       {},
       false,
       1,
       1,
       1,
       1,
       true,
       {armedOld + "; the user's mode is Always", addWarn, kWrote}},
      {"the intent cannot be written: the block stays",
       "10.0.50",
       true,
       kAlwaysSettings,
       {},
       base::Errorf("kill-switch intent: %w", killswitch::ErrIntentNotTrusted),
       true,
       1,
       1,
       1,
       1,
       false,
       {armedOld + "; the user's mode is Always", kInForce, writeWarn}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    f.version = c.version;
    f.armed = c.armed;
    f.settings = c.settings;
    f.addErr = c.addErr;
    f.writeErr = c.writeErr;
    UpgradeBlockHold hold;
    EXPECT_EQ(hold.Begin(f.env()), c.inForce);
    EXPECT_EQ(f.armedAsked, c.armedAsked);
    EXPECT_EQ(f.alwaysAsked, c.alwaysAsked);
    EXPECT_EQ(f.added, c.added);
    EXPECT_EQ(f.writes, c.writes);
    EXPECT_EQ(hold.wroteIntent, c.wroteIntent);
    EXPECT_EQ(f.Lines(), c.lines);
    // The hold-limit timer runs exactly while a block is in force.
    EXPECT_EQ(f.timers, c.inForce ? std::vector<base::Duration>{180s} : std::vector<base::Duration>{});
    EXPECT_EQ(f.closed, 0);
  }
}

// A second Begin must leave the first block alone. Replacing it would lose the close function of
// the first one, and nothing could release that block any more. The limit is not started again
// either, so a repeated Begin cannot stretch the hold.
TEST(HoldBegin, ABlockInForceIsKeptAndNothingIsAskedAgain) {
  FakeEnv f;
  UpgradeBlockHold hold;
  ASSERT_TRUE(hold.Begin(f.env()));
  ASSERT_TRUE(hold.Begin(f.env()));
  EXPECT_EQ(f.armedAsked, 1);
  EXPECT_EQ(f.added, 1);
  // The reason and the in-force line, both from the first Begin. The second one logs nothing.
  EXPECT_EQ(f.Lines().size(), 2u);
  EXPECT_EQ(f.timers.size(), 1u);
}

TEST(HoldBegin, WithoutTimersTheBlockStillStands) {
  FakeEnv f;
  f.withAfterFunc = false;
  UpgradeBlockHold hold;
  ASSERT_TRUE(hold.Begin(f.env()));
  // With no timer there is nothing to stop, so release has to check this member before calling it.
  EXPECT_FALSE(hold.stopTimer);
  hold.release(f.env(), true);
  EXPECT_EQ(f.closed, 1);
}

// The wait asks first and sleeps 250 ms between questions. Ten seconds hold 40 sleeps and
// therefore 41 questions, the last one at exactly 10 s. A block that shows at the fifth question
// has cost four sleeps, or 1 s.
TEST(ReleaseAfterHealthy, WaitsForTheNewServicesBlockOnlyWhenTheIntentWasWritten) {
  struct Case {
    const char* name;
    std::string settings;
    bool withDaemonQuery;
    int showsAt;
    int questions;
    size_t sleeps;
    std::vector<std::string> linesAfterBegin;
  } cases[] = {
      {"no intent written: released at once", "", true, 1, 0, 0, {kReleased}},
      {"the new service's block is there at once", kAlwaysSettings, true, 1, 1, 0, {kNewShown, kReleased}},
      {"it shows at the fifth question", kAlwaysSettings, true, 5, 5, 4, {kNewShown, kReleased}},
      {"it shows at the last question, at 10 s", kAlwaysSettings, true, 41, 41, 40, {kNewShown, kReleased}},
      {"it never shows: released after 10 s anyway",
       kAlwaysSettings,
       true,
       0,
       41,
       40,
       {kNewNotShown, kReleased}},
      {"no way to ask: released at once", kAlwaysSettings, false, 0, 0, 0, {kReleased}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    f.settings = c.settings;
    f.daemonShowsAt = c.showsAt;
    f.withDaemonQuery = c.withDaemonQuery;
    UpgradeBlockHold hold;
    ASSERT_TRUE(hold.Begin(f.env()));
    // Begin's own lines are counted here and skipped below, so the rows list only what the release
    // logs.
    size_t before = f.Lines().size();
    hold.ReleaseAfterHealthy(f.env());

    EXPECT_EQ(f.daemonAsked, c.questions);
    // The parentheses matter: this builds c.sleeps copies of 250 ms, so the length of each sleep
    // is checked as well as their number.
    EXPECT_EQ(f.clock.Slept(), std::vector<base::Duration>(c.sleeps, 250ms));
    EXPECT_EQ(f.clock.Elapsed(), c.sleeps * 250ms);
    auto lines = f.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.linesAfterBegin);
    EXPECT_EQ(f.closed, 1);
    EXPECT_EQ(f.timersStopped, 1);
    EXPECT_EQ(f.removes, 0) << "the intent stays for the new service";
    EXPECT_FALSE(hold.closeBlock);
    // Still set after a healthy release, so a later rollback knows that there is an intent of this
    // run to remove.
    EXPECT_EQ(hold.wroteIntent, !c.settings.empty());
  }
}

TEST(ReleaseAfterHealthy, WithoutABlockNothingHappens) {
  FakeEnv f;
  f.armed = false;
  UpgradeBlockHold hold;
  ASSERT_FALSE(hold.Begin(f.env()));
  hold.ReleaseAfterHealthy(f.env());
  // Without a block there is nothing to hand over, so the new service is not asked about. The
  // single line is Begin's reason, with no release line after it.
  EXPECT_EQ(f.daemonAsked, 0);
  EXPECT_EQ(f.Lines().size(), 1u);
}

TEST(Watchdog, TheBlockIsNeverHeldLongerThan180Seconds) {
  FakeEnv f;
  // Needed for the end of the test: only a run that wrote an intent has one to remove.
  f.settings = kAlwaysSettings;
  UpgradeBlockHold hold;
  ASSERT_TRUE(hold.Begin(f.env()));
  f.clock.Advance(179s);
  EXPECT_EQ(f.closed, 0);
  // Advancing the fake clock runs the timers that fall due, and 179 s plus 1 s reaches the limit
  // exactly.
  f.clock.Advance(1s);
  EXPECT_EQ(f.closed, 1);
  auto lines = f.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{kLimit, kReleased}));
  // Reaching the limit gives up the block only. The intent stays, as it does after a healthy
  // release.
  EXPECT_EQ(f.removes, 0);

  // The health check's later release finds nothing to close; a rollback's release with
  // removal still removes the intent this run wrote.
  hold.ReleaseAfterHealthy(f.env());
  EXPECT_EQ(f.daemonAsked, 0);
  // The block and the intent are tracked apart, so this call still removes the intent although the
  // block is long gone. It also clears the mark, which is why the same call repeated removes
  // nothing more.
  hold.release(f.env(), true);
  hold.release(f.env(), true);
  EXPECT_EQ(f.closed, 1);
  EXPECT_EQ(f.removes, 1);
  EXPECT_EQ(f.Lines().size(), lines.size());
}

// A slow upgrade that still makes progress keeps its block past 180 s in all; one that
// stops making progress loses it 180 s after its last step.
TEST(Watchdog, ProgressStartsTheLimitAgain) {
  FakeEnv f;
  UpgradeBlockHold hold;
  ASSERT_TRUE(hold.Begin(f.env()));
  f.clock.Advance(170s);
  // Stops the running timer and starts a full one from now: due at 170 + 180 = 350 s instead of
  // 180 s. Were the old timer left running, it would close the block during the next advance.
  hold.Extend(f.env());
  f.clock.Advance(170s);
  EXPECT_EQ(f.closed, 0) << "340 s in all, but never 180 s without progress";
  EXPECT_EQ(f.timersStopped, 1);
  // Brings the clock to 350 s, when the second timer falls due.
  f.clock.Advance(10s);
  EXPECT_EQ(f.closed, 1);
  hold.Extend(f.env());
  // The two timers are those of Begin and the first Extend. The last Extend finds no block and
  // must not start a third.
  EXPECT_EQ(f.timers.size(), 2u) << "nothing to extend once released";
}

// Removal takes both the flag and an intent that this run wrote, so one that was there before is
// left alone. It does not depend on the block: with the add refused, nothing is closed but the
// intent is still removed.
TEST(Release, AFailedSwapReleasesTheBlockAndRemovesTheIntentItWrote) {
  struct Case {
    const char* name;
    std::string settings;
    base::Error addErr;
    bool removeFlag;
    int closed, removes;
    bool wroteAfter;
  } cases[] = {
      {"failed swap after the intent was written", kAlwaysSettings, {}, true, 1, 1, false},
      {"intent written but the block could not be added", kAlwaysSettings, base::New("busy"), true, 0, 1,
       false},
      {"no intent written: nothing to remove", "", {}, true, 1, 0, false},
      {"release without removal keeps the intent", kAlwaysSettings, {}, false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    f.settings = c.settings;
    f.addErr = c.addErr;
    UpgradeBlockHold hold;
    // The result is not checked, because the row whose block cannot be added returns false here
    // and is still meant to go on.
    hold.Begin(f.env());
    hold.release(f.env(), c.removeFlag);
    EXPECT_EQ(f.closed, c.closed);
    EXPECT_EQ(f.removes, c.removes);
    EXPECT_EQ(hold.wroteIntent, c.wroteAfter);
    EXPECT_FALSE(hold.closeBlock);
    EXPECT_FALSE(hold.stopTimer);
    // The timer was stopped: nothing fires later.
    f.clock.Advance(10min);
    EXPECT_EQ(f.closed, c.closed);
    for (const auto& l : f.Lines()) EXPECT_NE(l, kLimit);
  }
}

// Every release path at once, on real threads, many times over: the block is closed,
// the timer stopped and the intent removed exactly once.
TEST(Release, RacingPathsCloseEachThingOnce) {
  // One round may happen to run the paths one after another. Many rounds, each with a new hold and
  // new counters, give the threads a chance to overlap in different ways.
  for (int round = 0; round < 200; ++round) {
    FakeEnv f;
    f.settings = kAlwaysSettings;
    // The new service's block shows at the first question, so the healthy path goes to its release
    // without sleeping.
    f.daemonShowsAt = 1;
    UpgradeBlockHold hold;
    ASSERT_TRUE(hold.Begin(f.env()));
    // Built once before the threads start and then shared by all of them.
    UpgradeBlockEnv env = f.env();
    // One start signal for all paths (std::barrier hangs under mingw's threads).
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> paths;
    paths.emplace_back([&] {
      start.wait();
      hold.ReleaseAfterHealthy(env);
    });
    paths.emplace_back([&] {
      start.wait();
      // Called directly: the fake clock does not advance in this test, so the limit timer would
      // not fire by itself.
      hold.watchdog(env);
    });
    paths.emplace_back([&] {
      start.wait();
      hold.release(env, true);
    });
    paths.emplace_back([&] {
      start.wait();
      hold.release(env, true);
    });
    paths.emplace_back([&] {
      start.wait();
      // This path may well be the one that closes the block. The intent must then still be removed
      // by one of the two that ask for it, so the claim on the block and the claim on the intent
      // have to be separate.
      hold.release(env, false);
    });
    go.set_value();
    // All threads are joined before the first assertion. A failed ASSERT returns from the test,
    // and destroying a thread that can still be joined ends the whole program.
    for (auto& t : paths) t.join();
    ASSERT_EQ(f.closed, 1) << "round " << round;
    ASSERT_EQ(f.timersStopped, 1) << "round " << round;
    ASSERT_EQ(f.removes, 1) << "round " << round;
    int released = 0;
    // Each match adds 1. Only the path that really closed the block may log its release; the
    // others stay silent.
    for (const auto& l : f.Lines()) released += l == kReleased;
    ASSERT_EQ(released, 1) << "round " << round;
  }
}

// The system clock's own timer thread against the failure path: the timer is due at
// once, so its watchdog and the release run truly concurrently.
TEST(Release, TheSystemTimerAndAFailurePathRace) {
  for (int round = 0; round < 100; ++round) {
    FakeEnv f;
    f.settings = kAlwaysSettings;
    std::promise<void> timerDone;
    // A promise may be set only once, and a second set_value throws. The round can end in two
    // ways, by the callback finishing or by a stop that came in time, and this counter lets only
    // the first signal through.
    std::atomic<int> doneSignals{0};
    UpgradeBlockEnv env = f.env();
    // Ignores the duration asked for and uses 0 ms, so that the watchdog starts on the timer's
    // thread right after Begin sets it.
    env.afterFunc = [&](base::Duration, std::function<void()> fn) -> killswitch::CloseFunc {
      auto t = base::SystemClock().AfterFunc(0ms, [fn, &timerDone, &doneSignals] {
        // The watchdog runs to its end before the signal is given, so a signal from here means
        // that it no longer uses the hold or the environment.
        fn();
        if (++doneSignals == 1) timerDone.set_value();
      });
      return [t, &f, &timerDone, &doneSignals] {
        ++f.timersStopped;
        // A timer stopped before it fired never signals by itself.
        if (t->Stop() && ++doneSignals == 1) timerDone.set_value();
      };
    };
    UpgradeBlockHold hold;
    ASSERT_TRUE(hold.Begin(env));
    hold.release(env, true);
    // Without this wait the round could end, and its locals be destroyed, while the watchdog on
    // the timer's thread still used them.
    timerDone.get_future().wait();
    ASSERT_EQ(f.closed, 1) << "round " << round;
    ASSERT_EQ(f.removes, 1) << "round " << round;
    // Holds whichever side wins: the stop function is called once, even when the timer has already
    // fired.
    ASSERT_EQ(f.timersStopped, 1) << "round " << round;
  }
}

}  // namespace
