// The kill-switch clean-up against the in-memory engine: the strict and best-effort
// passes, the retry schedule on a fake clock, the fail-safe lift's answer, the
// uninstall's log lines and the marker files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "fake_wfp.h"
#include "killswitch/lift.h"
#include "scratch_fs.h"

namespace {

using namespace std::chrono_literals;
using testutil::FakeWFP;

const killswitch::Guid kSub = killswitch::MustGUID(killswitch::kDaemonSubLayerKey);
const killswitch::Guid kProvider = killswitch::MustGUID(killswitch::kDaemonProviderKey);
// A sublayer key that is not the service's own. Filters under it must survive the clean-up.
const killswitch::Guid kOther = killswitch::MustGUID("11111111-2222-3333-4444-555555555555");
// Decimal 1764, the form in which it appears in the expected messages. Statuses are printed as
// signed numbers, so one with the top bit set reads as negative there.
constexpr uint32_t kWineOpenFailure = 0x6E4;

// Gives success a text of its own, so that a table can hold one expected string for both outcomes
// and a failed check prints the error's message.
std::string text(const base::Error& err) { return err ? err.message() : "<success>"; }

// The service's kill switch as it stands on a machine: its provider, its sublayer and
// n filters, beside a filter of someone else.
void seedKillSwitch(FakeWFP& fake, int n) {
  fake.AddProvider(kProvider);
  fake.AddSubLayer(kSub);
  for (int i = 0; i < n; i++) fake.AddFilter(kSub);
  fake.AddFilter(kOther);
}

struct Pass : ::testing::Test {
  FakeWFP fake;
  std::vector<std::string> lines;
  base::LogFunc log = [this](const std::string& l) { lines.push_back(l); };

  // One pass without retries. The count in its result is the number of filters still there, not
  // the number deleted, and it must be read together with the error: 0 with an error means
  // "unknown", not "clean".
  killswitch::PassResult run(bool bestEffort) {
    return killswitch::disableKillSwitchWFPPass(fake, bestEffort, log);
  }
  // Every path out of a pass has to give back its session, enumeration handles and engine memory
  // and must leave no transaction open. The tests call this after failed passes too, since those
  // leave in the middle of the work.
  void expectNothingHeld() {
    EXPECT_EQ(fake.OpenSessions(), 0u);
    EXPECT_EQ(fake.OpenEnums(), 0u);
    EXPECT_EQ(fake.Unfreed(), 0u);
    EXPECT_FALSE(fake.InTransaction());
  }
};

// An absent sublayer and provider are no errors, so the clean-up can run on a machine where the
// kill switch was never on, or run twice.
TEST_F(Pass, NothingThereSucceedsWithZero) {
  auto r = run(false);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.err) << text(r.err);
  EXPECT_TRUE(lines.empty());
  expectNothingHeld();
}

TEST_F(Pass, RemovesFiltersSubLayerAndProviderInOrder) {
  seedKillSwitch(fake, 3);
  auto r = run(false);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.err) << text(r.err);
  EXPECT_TRUE(fake.FiltersIn(kSub).empty());
  EXPECT_FALSE(fake.HasSubLayer(kSub));
  EXPECT_FALSE(fake.HasProvider(kProvider));
  EXPECT_EQ(fake.FiltersIn(kOther).size(), 1u) << "other sublayers are never touched";
  EXPECT_EQ(lines, std::vector<std::string>{"[uninstall] WFP cleanup: deleting 3 kill-switch filter(s)"});
  // open, begin, list, delete x3, sublayer, provider, commit, list again, existence test, close
  std::vector<std::string> order;
  // The calls that read and free a listing are dropped, so the comparison pins the order of the
  // steps and not the way the listing is fetched.
  for (const auto& c : fake.calls) {
    if (c != "FwpmFilterEnum0" && c != "FwpmFreeMemory0" && c != "FwpmFilterDestroyEnumHandle0")
      order.push_back(c);
  }
  // Filters go before the sublayer, because a sublayer still used by a filter cannot be deleted.
  // The second listing and the sublayer lookup come after the commit: they check what is really
  // left instead of trusting the delete statuses.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "FwpmEngineOpen0", "FwpmTransactionBegin0", "FwpmFilterCreateEnumHandle0",
                       "FwpmFilterDeleteById0", "FwpmFilterDeleteById0", "FwpmFilterDeleteById0",
                       "FwpmSubLayerDeleteByKey0", "FwpmProviderDeleteByKey0", "FwpmTransactionCommit0",
                       "FwpmFilterCreateEnumHandle0", "FwpmSubLayerGetByKey0", "FwpmEngineClose0"}));
  expectNothingHeld();
}

TEST_F(Pass, StrictFormChangesNothingWhenOneDeleteFails) {
  seedKillSwitch(fake, 3);
  // The middle filter of three: one delete has already succeeded when this one fails, so the test
  // shows that the abort brings the first filter back.
  uint64_t stuck = fake.FiltersIn(kSub)[1];
  fake.undeletable.insert(stuck);
  auto r = run(false);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(text(r.err), base::Sprintf("FwpmFilterDeleteById0(%d) failed (hr=-2144206842)", stuck));
  EXPECT_EQ(fake.FiltersIn(kSub).size(), 3u) << "the first delete was aborted with the rest";
  EXPECT_TRUE(fake.HasSubLayer(kSub));
  EXPECT_TRUE(fake.HasProvider(kProvider));
  EXPECT_EQ(fake.Count("FwpmTransactionAbort0"), 1);
  EXPECT_EQ(fake.Count("FwpmTransactionCommit0"), 0);
  expectNothingHeld();
}

TEST_F(Pass, BestEffortFormCommitsWhatDeletes) {
  seedKillSwitch(fake, 3);
  uint64_t stuck = fake.FiltersIn(kSub)[1];
  fake.undeletable.insert(stuck);
  auto r = run(true);
  // Three filters less two deleted leaves 1. The leftover shows in the count alone and the error
  // stays empty, so a caller that looked only at the error would take this for a full clean-up.
  EXPECT_EQ(r.count, 1);
  EXPECT_FALSE(r.err) << text(r.err);
  EXPECT_EQ(fake.FiltersIn(kSub), std::vector<uint64_t>{stuck});
  EXPECT_TRUE(fake.HasSubLayer(kSub)) << "still in use by the stuck filter";
  EXPECT_FALSE(fake.HasProvider(kProvider));
  // The summary is logged after the single deletes and counts those that worked: 2, not the 3 that
  // were listed.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       base::Sprintf("[uninstall] WFP cleanup: best-effort: filter %d will not delete "
                                     "(hr=-2144206842) — keeping the others going",
                                     stuck),
                       "[uninstall] WFP cleanup: deleting 2 kill-switch filter(s)"}));
  expectNothingHeld();
}

TEST_F(Pass, AFilterAlreadyGoneCountsAsDeleted) {
  seedKillSwitch(fake, 2);
  // The function gets the number of the call, starting at 1, and returns the status to force; 0
  // lets the fake do its normal work. So the first filter is reported as gone but stays in the
  // fake, and the second is really deleted.
  fake.inject["FwpmFilterDeleteById0"] = [](int n) { return n == 1 ? killswitch::kErrFilterNotFound : 0u; };
  auto r = run(false);
  EXPECT_FALSE(r.err) << text(r.err);
  EXPECT_EQ(r.count, 1) << "the verification still sees the one the fake kept";
}

// The count depends on how far the pass came. A failed open, begin or listing gives 0 because no
// number is known; a failed commit gives 2 because both listed filters are still there. A failed
// check after the commit gives 0 with an error although the filters are gone.
TEST_F(Pass, FailuresAndTheirCounts) {
  struct Case {
    const char* call;
    // Which call of that name fails. The enumeration handle is made twice in a pass, first for the
    // list to delete and then for the check after the commit, so 2 hits the check.
    int failOn;
    uint32_t status;
    int count;
    std::string err;
  };
  for (const Case& c : {
           Case{"FwpmEngineOpen0", 1, kWineOpenFailure, 0, "FwpmEngineOpen0 failed (hr=1764)"},
           Case{"FwpmTransactionBegin0", 1, FakeWFP::kAccessDenied, 0,
                "FwpmTransactionBegin0 failed (hr=-2147024891)"},
           Case{"FwpmFilterEnum0", 1, FakeWFP::kAccessDenied, 0, "FwpmFilterEnum0 failed (hr=-2147024891)"},
           Case{"FwpmTransactionCommit0", 1, FakeWFP::kAccessDenied, 2,
                "FwpmTransactionCommit0 failed (hr=-2147024891)"},
           Case{"FwpmFilterCreateEnumHandle0", 2, FakeWFP::kAccessDenied, 0,
                "verify after commit: FwpmFilterCreateEnumHandle0 failed (hr=-2147024891)"},
       }) {
    SCOPED_TRACE(c.call);
    // A new fake for each row clears the engine's content, the call counters and the injected
    // failure of the row before.
    fake = FakeWFP();
    seedKillSwitch(fake, 2);
    fake.inject[c.call] = [&](int n) { return n == c.failOn ? c.status : 0u; };
    auto r = run(false);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(text(r.err), c.err);
    if (std::string(c.call) == "FwpmEngineOpen0") {
      EXPECT_EQ(fake.calls, std::vector<std::string>{"FwpmEngineOpen0"}) << "nothing after a failed open";
    }
    // Only in the last row does the failure come after the commit; in the others both filters must
    // still be in place.
    bool committed = std::string(c.call) == "FwpmFilterCreateEnumHandle0";
    EXPECT_EQ(fake.FiltersIn(kSub).empty(), committed);
    expectNothingHeld();
  }
}

TEST_F(Pass, SubLayerStillThereWithNoFilterListedCountsAsOne) {
  // A filter the listing cannot decode keeps the sublayer in use.
  fake.AddSubLayer(kSub);
  fake.AddFilter(kSub, /*undecodable=*/true);
  auto r = run(false);
  // The listing finds no filter, which would give 0 and read as "lifted". The sublayer that is
  // still there turns it into 1, with an error that says why.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(text(r.err),
            "our sublayer still exists after the commit although no filter of ours was listed — a filter the "
            "listing cannot decode still uses it");
  expectNothingHeld();
}

// A pass that answers from a script, one outcome per run.
struct Scripted {
  // The last entry repeats once the list is used up, so a single entry describes a pass that gives
  // the same answer each time. At least one entry is needed: with none, the lookup throws.
  std::vector<killswitch::PassResult> outcomes;
  size_t runs = 0;
  // The returned function keeps a pointer to this object, which must outlive it. That is also how
  // the run counter can be read afterwards.
  killswitch::Pass pass() {
    return [this] {
      auto r = outcomes.at(std::min(runs, outcomes.size() - 1));
      runs++;
      return r;
    };
  }
};

// The schedule is one pass at once and one more after each delay, so two delays allow three passes
// at most. A pass ends it only with no error and a count of 0. In "clean on the third", two
// filters left without an error, then an error with one left, both lead to another pass.
TEST(Retry, RunsAgainAfterEachDelayWhileFailingOrLeavingFilters) {
  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    std::vector<killswitch::PassResult> outcomes;
    size_t runs;
    int count;
    std::string err;
  };
  // When the passes run out, the last result is returned. If it has filters left but no error, an
  // error is made from the count, as in "always leaving one"; an error of the pass itself is kept
  // as it is, together with its count.
  for (const Case& c : {
           Case{"first pass clean", {{0, {}}}, 1, 0, "<success>"},
           Case{"clean on the second", {{0, boom}, {0, {}}}, 2, 0, "<success>"},
           Case{"clean on the third", {{2, {}}, {1, boom}, {0, {}}}, 3, 0, "<success>"},
           Case{"always failing", {{0, boom}}, 3, 0, "boom"},
           Case{"always leaving one",
                {{1, {}}},
                3,
                1,
                "1 kill-switch filter(s) still in force after 3 pass(es)"},
           Case{"last fails with a count", {{3, boom}}, 3, 3, "boom"},
       }) {
    SCOPED_TRACE(c.name);
    Scripted s{c.outcomes};
    base::FakeClock clock;
    auto r = killswitch::retryWFPCleanup(s.pass(), killswitch::retryDelays(),
                                         [&](base::Duration d) { clock.Sleep(d); });
    EXPECT_EQ(s.runs, c.runs);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(text(r.err), c.err);
    std::vector<base::Duration> want = {500ms, 1500ms};
    // There is a wait before each repeated pass and none after the last: one run expects no waits,
    // two runs 500 ms, three runs 500 ms and 1500 ms.
    want.resize(c.runs - 1);
    EXPECT_EQ(clock.Slept(), want);
  }
}

// Zero is answered only when a pass ended without an error and with nothing left. A failed
// best-effort pass answers its own count but at least 1: with a count of 0 it gives 1, with 3 it
// gives 3. So a caller never reads an unknown state as "lifted".
TEST(Lift, DoubtCountsAsOne) {
  const base::Error boom = base::New("boom");
  // An exception from a pass counts as a failure of that pass and does not leave the lift. After a
  // strict throw the best-effort pass still gets its turn.
  auto throws = []() -> killswitch::PassResult { throw std::runtime_error("bad constant"); };
  struct Case {
    const char* name;
    killswitch::Pass strict;
    killswitch::Pass best;
    int want;
    bool bestRuns;
  };
  int bestRuns = 0;
  // The pass is captured by value because the parameter ends with this call, the counter by
  // reference so that the test can read it.
  auto counted = [&](killswitch::Pass p) {
    return [&bestRuns, p] {
      bestRuns++;
      return p();
    };
  };
  auto answer = [](int n, base::Error e) { return [n, e] { return killswitch::PassResult{n, e}; }; };
  // In "best effort leaves two" the strict pass has no error, yet its two remaining filters are
  // enough to bring in the best-effort pass.
  for (const Case& c : {
           Case{"strict clean", answer(0, {}), answer(0, {}), 0, false},
           Case{"strict fails, best effort clean", answer(0, boom), answer(0, {}), 0, true},
           Case{"best effort leaves two", answer(2, {}), answer(2, {}), 2, true},
           Case{"best effort fails: state unknown", answer(0, boom), answer(0, boom), 1, true},
           Case{"best effort fails with a count", answer(0, boom), answer(3, boom), 3, true},
           Case{"strict throws, best effort clean", throws, answer(0, {}), 0, true},
           Case{"both throw", throws, throws, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    bestRuns = 0;
    int got =
        killswitch::liftWFPBlock(c.strict, counted(c.best), killswitch::retryDelays(), [](base::Duration) {});
    EXPECT_EQ(got, c.want);
    // The best-effort pass is not put on the retry schedule: it runs once after the strict passes,
    // or not at all when one of them was clean.
    EXPECT_EQ(bestRuns, c.bestRuns ? 1 : 0);
  }
}

// The lift and the uninstall over the fake engine, a fake clock and a scratch
// ProgramData holding the two marker files.
struct System : ::testing::Test {
  FakeWFP fake;
  base::FakeClock clock;
  testutil::ScratchFS scratch;
  std::vector<std::string> lines;
  // Log lines and upgrade-block releases in one common sequence, so that their order relative to
  // each other can be checked; the other list has the log lines alone.
  std::vector<std::string> events;
  // Points to the fake engine and clock of this fixture and captures the fixture itself, so it
  // must not be used after the test ends.
  killswitch::Deps deps;

  void SetUp() override {
    deps.procs = &fake;
    deps.clock = &clock;
    deps.log = [this](const std::string& l) {
      lines.push_back(l);
      events.push_back("log " + l);
    };
    deps.programData = [this]() -> base::Result<std::string> { return scratch.Win("ProgramData"); };
    deps.fs = scratch.shared();
    // The release is only recorded; no upgrade block exists in these tests.
    deps.releaseUpgradeBlock = [this](bool healthy) {
      events.push_back(healthy ? "release true" : "release false");
    };
    std::filesystem::create_directories(scratch.Host("ProgramData\\Kestrova\\state"));
  }
  // The Windows form of the path, as the log lines print it. The check for existence needs the
  // host form of the same path, which is why it does not use this helper.
  std::string marker(const char* name) {
    return scratch.Win(std::string("ProgramData\\Kestrova\\state\\") + name);
  }
  bool exists(const char* name) {
    return std::filesystem::exists(scratch.Host(std::string("ProgramData\\Kestrova\\state\\") + name));
  }
  void writeMarkers() {
    std::ofstream(scratch.Host("ProgramData\\Kestrova\\state\\killswitch-hold.json")) << "{}";
    std::ofstream(scratch.Host("ProgramData\\Kestrova\\state\\killswitch-intent.json"))
        << R"({"version":1,"enabled":true,"activation":"Always"})";
  }
  bool logged(const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

// With nothing to remove, the first strict pass is clean, so there is neither a wait nor a
// best-effort pass. The hold marker goes in this case as well.
TEST_F(System, LiftWithNothingLeftAnswersZero) {
  writeMarkers();
  EXPECT_EQ(killswitch::LiftKillSwitchBlock(deps), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "release false") << "Setup's own block ends first";
  EXPECT_TRUE(logged("[failsafe] kill-switch lift: the block is lifted, no filter of ours is left"));
  EXPECT_TRUE(logged("[uninstall] removed the kill-switch hold marker " + marker("killswitch-hold.json")));
  EXPECT_FALSE(exists("killswitch-hold.json"));
  EXPECT_TRUE(exists("killswitch-intent.json")) << "the lift leaves the intent to the release";
  EXPECT_TRUE(clock.Slept().empty());
}

TEST_F(System, LiftRemovesDeletableFilters) {
  seedKillSwitch(fake, 4);
  EXPECT_EQ(killswitch::LiftKillSwitchBlock(deps), 0);
  EXPECT_TRUE(fake.FiltersIn(kSub).empty());
  EXPECT_FALSE(fake.HasSubLayer(kSub));
  // One transaction shows that a clean strict pass is not followed by another.
  EXPECT_EQ(fake.Count("FwpmTransactionBegin0"), 1);
}

TEST_F(System, LiftWithAStuckFilterRetriesThenDeletesTheOthers) {
  seedKillSwitch(fake, 3);
  fake.undeletable.insert(fake.FiltersIn(kSub)[0]);
  // Each of the three strict passes is aborted by the stuck filter, so all three filters remain
  // until the best-effort pass deletes two. The answer is the one that is left.
  EXPECT_EQ(killswitch::LiftKillSwitchBlock(deps), 1);
  // Just the two waits between the strict passes; the best-effort pass follows the third one
  // without a further delay.
  EXPECT_EQ(clock.Slept(), (std::vector<base::Duration>{500ms, 1500ms}));
  EXPECT_EQ(fake.Count("FwpmTransactionBegin0"), 4) << "three strict passes and one best-effort pass";
  EXPECT_EQ(fake.FiltersIn(kSub).size(), 1u);
  EXPECT_TRUE(
      logged("[failsafe] kill-switch lift: WARNING: 1 of our filter(s) are still in force (or the state "
             "could not be read) -- the internet may stay blocked until a reboot"));
}

TEST_F(System, LiftWhenTheListingKeepsFailingAnswersOne) {
  seedKillSwitch(fake, 2);
  fake.inject["FwpmFilterEnum0"] = [](int) { return FakeWFP::kAccessDenied; };
  // Two filters are there, but no pass can list them, so the answer is the 1 that stands for doubt
  // and not a real count.
  EXPECT_EQ(killswitch::LiftKillSwitchBlock(deps), 1);
  EXPECT_EQ(fake.Count("FwpmTransactionBegin0"), 4);
}

TEST_F(System, LiftWhenTheEngineCannotOpenAnswersOneAndNeverBegins) {
  fake.inject["FwpmEngineOpen0"] = [](int) { return kWineOpenFailure; };
  // The engine has no filter of ours here, yet the answer is 1, because without a session nothing
  // can be known. Each of the four passes tries to open the engine anew.
  EXPECT_EQ(killswitch::LiftKillSwitchBlock(deps), 1);
  EXPECT_EQ(fake.Count("FwpmEngineOpen0"), 4);
  EXPECT_EQ(fake.Count("FwpmTransactionBegin0"), 0);
}

TEST_F(System, UninstallCleanRemovesEverythingAndBothMarkers) {
  seedKillSwitch(fake, 2);
  writeMarkers();
  // The markers go after the filters, the intent before the hold marker. Unlike the lift, the
  // uninstall removes the intent too.
  killswitch::DisableKillSwitchWFP(deps);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[uninstall] WFP cleanup: deleting 2 kill-switch filter(s)",
                       "[uninstall] WFP cleanup: provider/sublayer removed, no kill-switch filter left",
                       "[uninstall] removed the kill-switch intent " + marker("killswitch-intent.json"),
                       "[uninstall] removed the kill-switch hold marker " + marker("killswitch-hold.json"),
                   }));
  EXPECT_FALSE(exists("killswitch-intent.json"));
  EXPECT_FALSE(exists("killswitch-hold.json"));
  EXPECT_TRUE(std::find(events.begin(), events.end(), "release false") == events.end())
      << "the uninstall does not touch the upgrade block";
}

TEST_F(System, UninstallWithAStuckFilterWarns) {
  seedKillSwitch(fake, 3);
  uint64_t stuck = fake.FiltersIn(kSub)[2];
  // The three strict passes are aborted and leave no "deleting" line of their own. Their error
  // shows once, in the line that announces the best-effort pass; the count of 2 below is from that
  // pass.
  fake.undeletable.insert(stuck);
  killswitch::DisableKillSwitchWFP(deps);
  std::string failed = base::Sprintf("FwpmFilterDeleteById0(%d) failed (hr=-2144206842)", stuck);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "[uninstall] WFP cleanup: transactional passes failed (" + failed +
              ") — one best-effort pass deleting what it can",
          base::Sprintf("[uninstall] WFP cleanup: best-effort: filter %d will not delete "
                        "(hr=-2144206842) — keeping the others going",
                        stuck),
          "[uninstall] WFP cleanup: deleting 2 kill-switch filter(s)",
          "[uninstall] WFP cleanup: WARNING: 1 filter(s) of ours still listed after the best-effort pass "
          "(the deletes above say why) (1 of our filter(s) left) — the kill switch may still be "
          "blocking traffic until a reboot",
      }));
  EXPECT_EQ(clock.Slept(), (std::vector<base::Duration>{500ms, 1500ms}));
}

TEST_F(System, UninstallBestEffortThatRemovesEverything) {
  // The strict passes keep failing at the commit; the best-effort pass's commit works.
  seedKillSwitch(fake, 2);
  // Commits 1 to 3 belong to the strict passes, and each failure leaves both filters in place.
  // Commit 4 is the best-effort pass's and goes through.
  fake.inject["FwpmTransactionCommit0"] = [](int n) { return n <= 3 ? FakeWFP::kAccessDenied : 0u; };
  killswitch::DisableKillSwitchWFP(deps);
  EXPECT_TRUE(
      logged("[uninstall] WFP cleanup: transactional passes failed (FwpmTransactionCommit0 failed "
             "(hr=-2147024891)) — one best-effort pass deleting what it can"));
  EXPECT_TRUE(logged("[uninstall] WFP cleanup: best-effort pass removed everything"));
  EXPECT_TRUE(fake.FiltersIn(kSub).empty());
}

TEST_F(System, UninstallWhenTheEngineCannotOpenWarnsWithTheError) {
  fake.inject["FwpmEngineOpen0"] = [](int) { return kWineOpenFailure; };
  // The warning carries both the error and the count. Here "0 left" goes with a failed open, so it
  // is the error that keeps the uninstall from reporting success.
  killswitch::DisableKillSwitchWFP(deps);
  EXPECT_TRUE(
      logged("[uninstall] WFP cleanup: WARNING: FwpmEngineOpen0 failed (hr=1764) (0 of our filter(s) left) — "
             "the kill switch may still be blocking traffic until a reboot"));
  EXPECT_EQ(fake.Count("FwpmTransactionBegin0"), 0);
}

TEST_F(System, UninstallRemovesTheMarkersEvenWhenAPassThrows) {
  writeMarkers();
  fake.inject["FwpmEngineOpen0"] = [](int) -> uint32_t { throw std::runtime_error("unexpected"); };
  // The lift turns a throwing pass into an answer; the uninstall lets the exception out, and its
  // caller has to catch it. The markers are removed on the way out all the same, so no intent
  // outlives an uninstall that broke off.
  EXPECT_THROW(killswitch::DisableKillSwitchWFP(deps), std::runtime_error) << "not contained here";
  EXPECT_FALSE(exists("killswitch-intent.json"));
  EXPECT_FALSE(exists("killswitch-hold.json"));
}

TEST_F(System, MarkerRemovalOutcomes) {
  // Both absent: nothing logged.
  killswitch::RemoveKillSwitchHoldMarker(deps);
  killswitch::RemoveKillSwitchIntent(deps);
  EXPECT_TRUE(lines.empty());

  // A marker that cannot be removed (a non-empty directory in its place) is logged.
  std::filesystem::create_directories(scratch.Host("ProgramData\\Kestrova\\state\\killswitch-hold.json\\x"));
  // A failed removal is only logged and does not throw, so it cannot stop the rest of an
  // uninstall.
  killswitch::RemoveKillSwitchHoldMarker(deps);
  ASSERT_EQ(lines.size(), 1u);
  std::string prefix = "[uninstall] kill-switch hold marker " + marker("killswitch-hold.json") + ": ";
  // The system's reason follows the prefix and differs between platforms, so it is not compared.
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);

  // ProgramData that cannot be resolved; an empty one does nothing.
  lines.clear();
  deps.programData = []() -> base::Result<std::string> { return base::New("no known folder"); };
  killswitch::RemoveKillSwitchHoldMarker(deps);
  killswitch::RemoveKillSwitchIntent(deps);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[uninstall] kill-switch hold marker: cannot resolve ProgramData: no known folder",
                       "[uninstall] kill-switch intent: cannot resolve ProgramData: no known folder",
                   }));
  lines.clear();
  // Called directly with an empty base folder, one level below the functions that look ProgramData
  // up.
  killswitch::removeKSIntentUnder(*deps.fs, deps.log, "");
  EXPECT_TRUE(lines.empty());
}

#ifndef _WIN32
// A state or product folder turned into a link to another folder: the files of the
// same names there stay. (Wine cannot make junctions; Unix links stand in for them.)
TEST_F(System, MarkersBehindALinkedFolderAreNotRemoved) {
  namespace fs = std::filesystem;
  for (const char* linked : {"ProgramData\\Kestrova\\state", "ProgramData\\Kestrova"}) {
    SCOPED_TRACE(linked);
    lines.clear();
    // Removing a tree deletes a symbolic link itself and does not follow it, so the second round
    // can clear the first round's link without reaching into its target.
    fs::remove_all(scratch.Host("ProgramData\\Kestrova"));
    fs::remove_all(scratch.Host("victim"));
    fs::create_directories(scratch.Host("victim\\state"));
    const bool stateLinked = std::string(linked).ends_with("state");
    // The link's parent has to exist while the link's own name is still free. For the state folder
    // that means making the product folder, for the product folder only ProgramData.
    fs::create_directories(scratch.Host(stateLinked ? "ProgramData\\Kestrova" : "ProgramData"));
    // Both targets make the marker path lead to the same files: with the product folder linked to
    // "victim", its "state" is "victim\state", the folder that the state link names directly.
    std::string target = stateLinked ? "victim\\state" : "victim";
    fs::create_directory_symlink(scratch.Host(target), scratch.Host(linked));
    for (const char* name : {"killswitch-hold.json", "killswitch-intent.json"}) {
      std::ofstream(scratch.Host(std::string("victim\\state\\") + name)) << "precious";
    }
    killswitch::RemoveKillSwitchHoldMarker(deps);
    killswitch::RemoveKillSwitchIntent(deps);
    EXPECT_TRUE(fs::exists(scratch.Host("victim\\state\\killswitch-hold.json")));
    EXPECT_TRUE(fs::exists(scratch.Host("victim\\state\\killswitch-intent.json")));
    ASSERT_EQ(lines.size(), 2u);
    // The message names the folder that is the link, not the marker's own parent, so in the second
    // round it is the product folder.
    EXPECT_EQ(lines[0], "[uninstall] kill-switch hold marker " + marker("killswitch-hold.json") +
                            ": not removed: " + scratch.Win(linked) + " is a link or not a plain folder");
  }
}
#endif

}  // namespace
