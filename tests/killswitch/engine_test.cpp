// Sessions, the sublayer listing and Setup's upgrade block against the in-memory engine,
// which decodes the records it is handed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_wfp.h"
#include "killswitch/engine.h"
#include "killswitch/platform.h"

namespace {

using testutil::FakeWFP;

// MustGUID throws on a malformed string instead of returning an error, so a typo in either key
// stops the test program while its globals are set up.
const killswitch::Guid kWanted = killswitch::MustGUID(killswitch::kDaemonSubLayerKey);
const killswitch::Guid kOther = killswitch::MustGUID("11111111-2222-3333-4444-555555555555");
// Error texts print codes as signed 32-bit decimals. 0x6E4 has its top bit clear and reads 1764,
// while a code such as 0x80320001 has it set and reads -2144206847.
constexpr uint32_t kWineOpenFailure = 0x6E4;

// gtest evaluates what is streamed into an assertion only when it fails, but a Result that holds a
// value may still be asked for its error, hence the text for the empty case.
std::string text(const base::Error& err) { return err ? err.message() : "<success>"; }

// Every session, enumeration and page the code was handed is given back.
void expectNothingHeld(const FakeWFP& fake) {
  // Call this only once the session's owner is gone. That is why the tests below keep their
  // session in an inner block: checked inside it, this count would still be 1.
  EXPECT_EQ(fake.OpenSessions(), 0u);
  EXPECT_EQ(fake.OpenEnums(), 0u);
  EXPECT_EQ(fake.Unfreed(), 0u);
  EXPECT_FALSE(fake.InTransaction());
}

TEST(OpenEngine, SessionRecordCarriesFlagsAndTheTransactionWait) {
  FakeWFP fake;
  {
    // s owns the session, and the end of this block is what closes it. The fake keeps the last
    // flags and wait it decoded, so the values below also prove that they sit at the right offsets
    // in the record.
    auto s = killswitch::OpenEngine(fake, killswitch::kSessionFlagDynamic);
    ASSERT_TRUE(s) << text(s.error());
    EXPECT_EQ(fake.lastSessionFlags, 1u);
    EXPECT_EQ(fake.lastSessionTxnWait, 5000u);
    EXPECT_EQ(fake.OpenSessions(), 1u);
  }
  EXPECT_EQ(fake.OpenSessions(), 0u) << "the session closes with its owner";

  // An injected function gets the 1-based number of the call to that name and returns its code. 0
  // lets the call go ahead; any other value makes it fail.
  fake.inject["FwpmEngineOpen0"] = [](int) { return kWineOpenFailure; };
  auto s = killswitch::OpenEngine(fake, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "FwpmEngineOpen0 failed (hr=1764)");
}

// The enumeration covers the filters of all sublayers, and picking out the wanted ones happens on
// this side. The number of fetches therefore follows from wanted plus other: 300 + 300 makes pages
// of 256, 256 and 88, so three fetches. A page of fewer than 256 ends the loop, while exactly 256
// needs one more fetch to learn that nothing is left.
TEST(FilterIDs, ListsOnlyTheWantedSubLayerAcrossPages) {
  struct Case {
    const char* name;
    int wanted, other;
    int fetches;
  };
  for (const Case& c : {Case{"empty system", 0, 0, 1}, Case{"only others", 0, 5, 1}, Case{"mixed", 3, 4, 1},
                        Case{"exactly 256: a second fetch returns none", 256, 0, 2},
                        Case{"two full pages and a part", 300, 300, 3}}) {
    SCOPED_TRACE(c.name);
    FakeWFP fake;
    std::vector<uint64_t> want;
    for (int i = 0; i < c.other; i++) fake.AddFilter(kOther);
    // The ids are kept in the order of adding, so the comparison below checks the order of the
    // result as well as its content.
    for (int i = 0; i < c.wanted; i++) want.push_back(fake.AddFilter(kWanted));
    {
      auto s = killswitch::OpenEngine(fake, 0);
      ASSERT_TRUE(s);
      auto ids = killswitch::FilterIDsInSubLayer(fake, s->get(), kWanted);
      ASSERT_TRUE(ids) << text(ids.error());
      EXPECT_EQ(*ids, want);
      EXPECT_EQ(fake.Count("FwpmFilterEnum0"), c.fetches);
    }
    expectNothingHeld(fake);
  }
}

TEST(FilterIDs, NullRecordsAreSkipped) {
  FakeWFP fake;
  uint64_t a = fake.AddFilter(kWanted);
  // The bad record sits between two good ones, so a loop that ended at the first null entry
  // instead of stepping over it would lose c.
  fake.AddFilter(kWanted, /*undecodable=*/true);
  uint64_t c = fake.AddFilter(kWanted);
  {
    auto s = killswitch::OpenEngine(fake, 0);
    auto ids = killswitch::FilterIDsInSubLayer(fake, s->get(), kWanted);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<uint64_t>{a, c}));
  }
  expectNothingHeld(fake);
}

// With 300 wanted filters the first page already yields 256 ids when the second fetch fails. The
// result must be the error and not those 256, because a caller could not tell a partial list from
// a complete one.
TEST(FilterIDs, FailuresDropTheListAndGiveEverythingBack) {
  struct Case {
    const char* call;
    int failOn;
    std::string want;
  };
  for (const Case& c :
       {Case{"FwpmFilterCreateEnumHandle0", 1, "FwpmFilterCreateEnumHandle0 failed (hr=-2147024891)"},
        Case{"FwpmFilterEnum0", 1, "FwpmFilterEnum0 failed (hr=-2147024891)"},
        Case{"FwpmFilterEnum0", 2, "FwpmFilterEnum0 failed (hr=-2147024891)"}}) {
    SCOPED_TRACE(std::string(c.call) + " call " + std::to_string(c.failOn));
    FakeWFP fake;
    for (int i = 0; i < 300; i++) fake.AddFilter(kWanted);
    // Only the call numbered failOn is refused, which lets the second FwpmFilterEnum0 case get
    // through its first page.
    fake.inject[c.call] = [&](int n) { return n == c.failOn ? FakeWFP::kAccessDenied : 0u; };
    {
      auto s = killswitch::OpenEngine(fake, 0);
      auto ids = killswitch::FilterIDsInSubLayer(fake, s->get(), kWanted);
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().message(), c.want);
    }
    expectNothingHeld(fake);
  }
}

TEST(FilterIDs, SlotsAreReplaceableAndAFailedPageIsStillFreed) {
  // A fetch that hands out a page together with a failure: the page is freed, the ids
  // on it are not used.
  FakeWFP fake;
  fake.AddFilter(kWanted);
  auto s = killswitch::OpenEngine(fake, 0);
  // EnumSlotsOf wraps the engine's enumeration calls in replaceable functions, so one step can be
  // changed while the rest still goes to the fake.
  killswitch::EnumSlots slots = killswitch::EnumSlotsOf(fake);
  // Copied before the slot is replaced: the new function calls this copy, and calling slots.fetch
  // from inside it would recurse without end.
  auto realFetch = slots.fetch;
  int frees = 0;
  slots.fetch = [&](killswitch::Handle e, killswitch::Handle eh, uint32_t n, void*** page, uint32_t* got) {
    // The real fetch fills in page and count, and its own code is dropped in favour of the failure
    // returned below.
    realFetch(e, eh, n, page, got);
    return 0x80320001u;
  };
  auto realFree = slots.free;
  slots.free = [&](void** p) {
    frees++;
    realFree(p);
  };
  auto ids = killswitch::FilterIDsInSubLayer(slots, s->get(), kWanted);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "FwpmFilterEnum0 failed (hr=-2144206847)");
  // Exactly one call: none would leak the page, and a second would free it twice. The session s is
  // still open here, so pages and enumerations are checked one by one.
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(fake.Unfreed(), 0u);
  EXPECT_EQ(fake.OpenEnums(), 0u);
}

TEST(CollectPage, KeepsWantedIdsAndFreesThePage) {
  std::vector<uint8_t> scratch(killswitch::kFilterRecordSize);
  int frees = 0;
  // Stands in for the engine's free function and counts its calls, since the pages in this test
  // are plain local arrays that need no real release.
  auto free = [&](void** p) {
    frees++;
    *p = nullptr;
  };
  // A null page: nothing to free, the list as it was.
  auto same = killswitch::collectPageIDs({7}, nullptr, 3, 0, 200, 80, 176, kWanted, scratch, free);
  EXPECT_EQ(same, std::vector<uint64_t>{7});
  EXPECT_EQ(frees, 0);

  // Builds a record whose sublayer key is encoded by EncodeFilter and whose id is then written at
  // offset 176, the id offset passed to collectPageIDs.
  auto record = [](const killswitch::Guid& sub, uint64_t id) {
    killswitch::FilterDesc d;
    d.subLayer = sub;
    auto r = killswitch::EncodeFilter(8, d);
    // The id is stored lowest byte first: 0x0102030405060708 puts 08 at offset 176 and 01 at 183.
    // Its eight bytes all differ, so a read that is cut short or in the wrong order shows.
    for (size_t k = 0; k < 8; k++) r[176 + k] = static_cast<uint8_t>(id >> (8 * k));
    return r;
  };
  auto r1 = record(kWanted, 0x0102030405060708);
  auto r2 = record(kOther, 2);
  auto r3 = record(kWanted, 3);
  // The count passed with this page is 4 and includes the null entry. Record 2 belongs to the
  // other sublayer, so only the first and last ids are appended after the 7 that was already in
  // the list.
  void* page[] = {r1.data(), nullptr, r2.data(), r3.data()};
  auto ids = killswitch::collectPageIDs({7}, page, 4, 0, 200, 80, 176, kWanted, scratch, free);
  EXPECT_EQ(ids, (std::vector<uint64_t>{7, 0x0102030405060708, 3}));
  EXPECT_EQ(frees, 1);

  // A failed fetch's page is freed and not read; so is one whose sizes do not fit.
  EXPECT_EQ(killswitch::collectPageIDs({}, page, 4, 5, 200, 80, 176, kWanted, scratch, free).size(), 0u);
  // With records of 180 bytes the id would take bytes 176 to 183 and run past the end, so the page
  // must be given back without reading any record.
  EXPECT_EQ(killswitch::collectPageIDs({}, page, 4, 0, 180, 80, 176, kWanted, scratch, free).size(), 0u);
  EXPECT_EQ(frees, 3);
}

// Only a clear "not found" may count as absence. Any other failure leaves the question open and is
// answered with yes, as the refused lookup of a key that was never added shows.
TEST(SubLayerExists, OnlyNotFoundSaysNo) {
  FakeWFP fake;
  auto s = killswitch::OpenEngine(fake, 0);
  EXPECT_FALSE(killswitch::SubLayerExists(fake, s->get(), kWanted));
  fake.AddSubLayer(kWanted);
  EXPECT_TRUE(killswitch::SubLayerExists(fake, s->get(), kWanted));
  EXPECT_EQ(fake.Unfreed(), 0u) << "the record read back is freed";
  fake.inject["FwpmSubLayerGetByKey0"] = [](int) { return FakeWFP::kAccessDenied; };
  EXPECT_TRUE(killswitch::SubLayerExists(fake, s->get(), kOther)) << "access denied counts as existing";
}

// SubLayerHasFilters opens and closes a session of its own, so no inner block is needed here. Its
// Result has two levels: the Result itself says whether the question could be answered, and the
// bool inside it is the answer.
TEST(SubLayerHasFilters, AnswersAndErrors) {
  FakeWFP fake;
  auto none = killswitch::SubLayerHasFilters(fake, kWanted);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fake.AddFilter(kOther);
  EXPECT_FALSE(*killswitch::SubLayerHasFilters(fake, kWanted));
  fake.AddFilter(kWanted);
  EXPECT_TRUE(*killswitch::SubLayerHasFilters(fake, kWanted));
  EXPECT_EQ(fake.lastSessionFlags, 0u) << "a plain session";

  fake.inject["FwpmFilterEnum0"] = [](int) { return FakeWFP::kAccessDenied; };
  auto failed = killswitch::SubLayerHasFilters(fake, kWanted);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "FwpmFilterEnum0 failed (hr=-2147024891)");
  expectNothingHeld(fake);

  fake.inject["FwpmEngineOpen0"] = [](int) { return kWineOpenFailure; };
  auto closed = killswitch::SubLayerHasFilters(fake, kWanted);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "FwpmEngineOpen0 failed (hr=1764)");
}

// Keys 1, 2, 3, ... so that the test can tell them apart.
killswitch::GuidSource countingGuids(int* made) {
  // The counter is held by pointer and belongs to the caller, so it must outlive the returned
  // source.
  return [made]() -> base::Result<killswitch::Guid> {
    killswitch::Guid g;
    g.b[0] = static_cast<uint8_t>(++*made);
    return g;
  };
}

// The objects live in a dynamic session, which Windows cleans up when the session ends. The
// returned function therefore undoes the whole block just by closing the session, with no deletes
// one by one.
TEST(UpgradeBlock, AddsTheSubLayerAndTheEightFiltersInOneDynamicSession) {
  FakeWFP fake;
  fake.AddFilter(kOther);  // someone else's filter, never touched
  int made = 0;
  auto close = killswitch::addUpgradeBlockIn(fake, killswitch::kSetupSubLayerKey, countingGuids(&made));
  ASSERT_TRUE(close) << text(close.error());
  const killswitch::Guid setup = killswitch::MustGUID(killswitch::kSetupSubLayerKey);
  EXPECT_EQ(fake.lastSessionFlags, killswitch::kSessionFlagDynamic);
  EXPECT_EQ(fake.lastSessionTxnWait, 5000u);
  EXPECT_EQ(fake.Count("FwpmTransactionCommit0"), 1);
  EXPECT_EQ(fake.Count("FwpmTransactionAbort0"), 0);

  ASSERT_TRUE(fake.HasSubLayer(setup));
  const auto& sl = fake.state.subLayers.at(setup.String());
  EXPECT_EQ(sl.name, u"Kestrova Setup upgrade block");
  // The largest 16-bit weight, which puts the sublayer ahead of lighter ones when the engine
  // evaluates them.
  EXPECT_EQ(sl.weight, 0xFFFF);

  auto ids = fake.FiltersIn(setup);
  ASSERT_EQ(ids.size(), 8u);
  // The order matters: the four blocking filters are added over these layers first, then the four
  // loopback permits over the same layers. Index 4, the fifth filter, is thus back at the first
  // layer.
  const char* layers[] = {"c38d57d1-05a7-4c33-904f-7fbceee60e82", "4a72393b-319f-44bc-84c3-ba54dcb3b6b4",
                          "e1cd9fe7-f4b5-4273-96c0-592e487b8650", "a3b42c97-9f04-4672-b87e-cee9c483257f"};
  for (size_t i = 0; i < 8; i++) {
    SCOPED_TRACE("filter " + std::to_string(i + 1));
    const auto& f = fake.state.filters.at(ids[i]);  // ids grow in the order of adding
    bool loopback = i >= 4;
    // The source is asked once per filter and not for the sublayer, whose key is fixed, so the
    // first bytes run from 1 to 8.
    EXPECT_EQ(f.key.b[0], i + 1) << "a fresh key each";
    EXPECT_EQ(f.name, u"Kestrova Setup upgrade block");
    EXPECT_EQ(f.layer.String(), layers[i % 4]);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.weightType, killswitch::kFwpUint8);
    // Within a sublayer the heavier filter is evaluated first. The permit at 13 therefore decides
    // loopback traffic before the block at 0, which has no conditions and matches everything else.
    EXPECT_EQ(f.weight, loopback ? 13u : 0u);
    EXPECT_EQ(f.action, loopback ? killswitch::kFwpActionPermit : killswitch::kFwpActionBlock);
    EXPECT_EQ(f.numConditions, loopback ? 1u : 0u);
    if (loopback) {
      EXPECT_EQ(f.condField.String(), "632ce23b-5167-435c-86d7-e903684aa80c");
      EXPECT_EQ(f.condMatch, killswitch::kFwpMatchFlagsAllSet);
      EXPECT_EQ(f.condType, killswitch::kFwpUint32);
      EXPECT_EQ(f.condValue, killswitch::kFwpConditionFlagIsLoopback);
    }
  }
  EXPECT_EQ(fake.OpenSessions(), 1u) << "the block lives as long as its session";

  (*close)();
  (*close)();
  EXPECT_EQ(fake.Count("FwpmEngineClose0"), 1) << "closed once however often it is called";
  EXPECT_FALSE(fake.HasSubLayer(setup));
  EXPECT_TRUE(fake.FiltersIn(setup).empty());
  EXPECT_EQ(fake.state.filters.size(), 1u) << "the other filter stays";
  expectNothingHeld(fake);
}

// Failures at each stage must end with no sublayer, no filter and a closed session, as the caller
// gets no close function to clean up with. Of the filter adds, 1 to 4 are blocks and 5 to 8 are
// loopback permits, so failing the third and the sixth covers both names in the error text.
TEST(UpgradeBlock, AFailureLeavesNothingBehind) {
  struct Case {
    const char* call;
    int failOn;
    std::string want;
  };
  for (const Case& c :
       {Case{"FwpmTransactionBegin0", 1, "FwpmTransactionBegin0 failed (hr=-2147024891)"},
        Case{"FwpmSubLayerAdd0", 1, "FwpmSubLayerAdd0 failed (hr=-2147024891)"},
        Case{"FwpmFilterAdd0", 3, "FwpmFilterAdd0(kestrova-setup-upgrade-block-all) failed (hr=-2147024891)"},
        Case{"FwpmFilterAdd0", 6,
             "FwpmFilterAdd0(kestrova-setup-upgrade-permit-loopback) failed (hr=-2147024891)"},
        Case{"FwpmTransactionCommit0", 1, "FwpmTransactionCommit0 failed (hr=-2147024891)"},
        Case{"GenerateGUID", 4, "GenerateGUID: no randomness"}}) {
    SCOPED_TRACE(std::string(c.call) + " call " + std::to_string(c.failOn));
    FakeWFP fake;
    fake.inject[c.call] = [&](int n) { return n == c.failOn ? FakeWFP::kAccessDenied : 0u; };
    int made = 0;
    killswitch::GuidSource guids = [&]() -> base::Result<killswitch::Guid> {
      // This case fails in the key source and not in an engine call. made counts the keys already
      // given, so the fourth request is refused after three succeeded.
      if (std::string(c.call) == "GenerateGUID" && made + 1 == c.failOn) return base::New("no randomness");
      killswitch::Guid g;
      g.b[0] = static_cast<uint8_t>(++made);
      return g;
    };
    auto close = killswitch::addUpgradeBlockIn(fake, killswitch::kSetupSubLayerKey, guids);
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().message(), c.want);
    EXPECT_TRUE(fake.state.subLayers.empty());
    EXPECT_TRUE(fake.state.filters.empty());
    EXPECT_EQ(fake.Count("FwpmEngineClose0"), 1);
    bool begun = std::string(c.call) != "FwpmTransactionBegin0";
    // A refused commit is followed by an abort too, and so is a failed key, which means that keys
    // are made inside the transaction.
    EXPECT_EQ(fake.Count("FwpmTransactionAbort0"), begun ? 1 : 0) << "aborted exactly when begun";
    expectNothingHeld(fake);
  }
}

TEST(UpgradeBlock, AFailedOpenStopsBeforeTheTransaction) {
  FakeWFP fake;
  fake.inject["FwpmEngineOpen0"] = [](int) { return kWineOpenFailure; };
  int made = 0;
  auto close = killswitch::addUpgradeBlockIn(fake, killswitch::kSetupSubLayerKey, countingGuids(&made));
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), "FwpmEngineOpen0 failed (hr=1764)");
  // No close call either: a failed open yields no session to close.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"FwpmEngineOpen0"});
}

TEST(UpgradeBlock, AMalformedKeyIsThrownBeforeTheEngineIsTouched) {
  FakeWFP fake;
  int made = 0;
  // The key lacks its last group. It is parsed before the session is opened, so the exception
  // leaves no engine state to undo.
  EXPECT_THROW((void)killswitch::addUpgradeBlockIn(fake, "b3a7d2e1-9c4f-4a86-8e15", countingGuids(&made)),
               killswitch::ProgrammingError);
  EXPECT_TRUE(fake.calls.empty());
}

TEST(UpgradeBlock, ProductionKeysAreRandom) {
  auto a = killswitch::NewGUID();
  auto b = killswitch::NewGUID();
  // Both must have succeeded before they are dereferenced below. Fresh keys matter because the
  // engine refuses a second filter under a key already in use.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
