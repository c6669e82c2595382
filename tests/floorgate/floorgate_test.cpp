// The floor decision with its exact reasons, the .NET prerequisite rules by release,
// the opposite fail directions of the servicing-store probes, and the once-per-process
// verdict.
#include "floorgate/floorgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

// The whole reason text is compared, so any change of wording in Verdict must be repeated here.
// Windows 7 shows both sides of the floor: 6.1 with SP 1 passes, 6.1 with SP 0 is refused.
TEST(Verdict, FloorAndReasons) {
  struct Case {
    const char* name;
    uint32_t major, minor, build, sp;
    // The answer about KB4474419, passed as Verdict's last argument. In these rows it alters only
    // the reason of Windows 7 SP1 and never the below flag: 8.1 passes false too and gets no
    // remark.
    bool kb;
    bool below;
    std::string reason;
  } cases[] = {
      {"Windows 10", 10, 0, 19045, 0, true, false,
       "Windows 10.0 build 19045 \u2014 at/above the Windows 8 floor, proceeding"},
      {"Windows 8", 6, 2, 9200, 0, true, false,
       "Windows 6.2 build 9200 \u2014 at/above the Windows 8 floor, proceeding"},
      {"Windows 8.1", 6, 3, 9600, 0, false, false,
       "Windows 6.3 build 9600 \u2014 at/above the Windows 8 floor, proceeding"},
      {"Windows 7 SP1", 6, 1, 7601, 1, true, false,
       "Windows 7 SP1 build 7601 \u2014 at the Windows 7 SP1 floor, proceeding"},
      {"Windows 7 SP1 without KB4474419", 6, 1, 7601, 1, false, false,
       "Windows 7 SP1 build 7601 \u2014 at the Windows 7 SP1 floor, proceeding; KB4474419 not confirmed "
       "present (see "
       "startup warning)"},
      {"Windows 7 RTM", 6, 1, 7600, 0, true, true,
       "Windows 6.1 SP0 build 7600 is BELOW the Kestrova Orvella floor (Windows 7 SP1) \u2014 refusing to "
       "install"},
      {"Vista SP2", 6, 0, 6002, 2, true, true,
       "Windows 6.0 SP2 build 6002 is BELOW the Kestrova Orvella floor (Windows 7 SP1) \u2014 refusing to "
       "install"},
      {"XP", 5, 1, 2600, 3, true, true,
       "Windows 5.1 SP3 build 2600 is BELOW the Kestrova Orvella floor (Windows 7 SP1) \u2014 refusing to "
       "install"},
  };
  for (const Case& c : cases) {
    floorgate::FloorVerdict v = floorgate::Verdict(c.major, c.minor, c.build, c.sp, c.kb);
    EXPECT_EQ(v.BelowFloor, c.below) << c.name;
    EXPECT_EQ(v.Reason, c.reason) << c.name;
  }
}

// Probes that answer from sets and count how often they are asked.
struct FakeStore {
  // Bare KB numbers such as "4474419", matched whole. The "KB" prefix appears only in the Missing
  // list that NetFxPrereqs returns.
  std::set<std::string> installed;
  bool rootPresent = true;
  int packageCalls = 0, rootCalls = 0;
  // The closure keeps a pointer to this object, so the store must outlive the probes and stay
  // where it is. In return, a later change to installed or rootPresent is seen by probes already
  // handed out.
  floorgate::PackageProbe pkg() {
    return [this](const std::string& n) {
      ++packageCalls;
      return installed.count(n) > 0;
    };
  }
  floorgate::RootCertProbe root() {
    return [this] {
      ++rootCalls;
      return rootPresent;
    };
  }
};

TEST(NetFxPrereqs, ByRelease) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    uint32_t major, minor, sp;
    // Decides the outcome for 6.2: with the same empty store, a workstation gets Win8 and a server
    // gets None. The two 8.1 rows without the update show that it makes no difference there.
    bool workstation;
    std::set<std::string> installed;
    bool root;
    floorgate::PrereqKind kind;
    // Compared as an ordered list: the two updates come first, KB4474419 before KB4490628, and the
    // root certificate last. Rows with an empty store and kind None show releases for which absent
    // packages are not reported at all.
    V missing;
  } cases[] = {
      {"7 SP1 complete", 6, 1, 1, true, {"4474419", "4490628"}, true, floorgate::PrereqKind::None, {}},
      {"7 SP1 missing everything",
       6,
       1,
       1,
       true,
       {},
       false,
       floorgate::PrereqKind::Win7Updates,
       {"KB4474419", "KB4490628", "Microsoft Root Certificate Authority 2011"}},
      {"7 SP1 missing the second update",
       6,
       1,
       1,
       false,
       {"4474419"},
       true,
       floorgate::PrereqKind::Win7Updates,
       {"KB4490628"}},
      {"7 SP1 missing the root only",
       6,
       1,
       1,
       true,
       {"4474419", "4490628"},
       false,
       floorgate::PrereqKind::Win7Updates,
       {"Microsoft Root Certificate Authority 2011"}},
      {"7 without SP", 6, 1, 0, true, {}, false, floorgate::PrereqKind::None, {}},
      {"8 workstation",
       6,
       2,
       0,
       true,
       {},
       false,
       floorgate::PrereqKind::Win8,
       {"Windows 8 is not supported by .NET Framework 4.8 (Windows 8.1 is)"}},
      {"Server 2012", 6, 2, 0, false, {}, false, floorgate::PrereqKind::None, {}},
      {"8.1 without KB2919355", 6, 3, 0, true, {}, true, floorgate::PrereqKind::Win81Update, {"KB2919355"}},
      {"8.1 server without KB2919355",
       6,
       3,
       0,
       false,
       {},
       true,
       floorgate::PrereqKind::Win81Update,
       {"KB2919355"}},
      {"8.1 with KB2919355", 6, 3, 0, true, {"2919355"}, true, floorgate::PrereqKind::None, {}},
      {"10", 10, 0, 0, true, {}, false, floorgate::PrereqKind::None, {}},
      {"Vista", 6, 0, 2, true, {}, false, floorgate::PrereqKind::None, {}},
  };
  for (const Case& c : cases) {
    // The braces fill installed and rootPresent by position, so the order of FakeStore's fields
    // matters. Each row gets its own store.
    FakeStore s{c.installed, c.root};
    floorgate::NetFxPrereq p =
        floorgate::NetFxPrereqs(c.major, c.minor, c.sp, c.workstation, s.pkg(), s.root());
    EXPECT_EQ(p.Kind, c.kind) << c.name;
    EXPECT_EQ(p.Missing, c.missing) << c.name;
  }
}

TEST(Probes, ServicingStoreFailsInOppositeDirections) {
  // A listing that fails, as opposed to the empty lister below, which succeeds and finds nothing.
  // The two must stay distinct, because cbsHasPackageIn treats a failure as "present" but a list
  // without the package as "absent".
  floorgate::PackageLister unreadable = [] {
    return base::Result<std::vector<std::string>>(base::New("access denied"));
  };
  floorgate::PackageLister store = [] {
    return base::Result<std::vector<std::string>>(
        std::vector<std::string>{"Package_for_KB4474419~31bf3856ad364e35~amd64~~6.1.3.2",
                                 "Package_for_RollupFix~31bf3856ad364e35~amd64~~7601.24544.1.4"});
  };
  floorgate::PackageLister empty = [] {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  // KB4474419 fails closed (a warning), the .NET prerequisites fail open.
  EXPECT_FALSE(floorgate::kb4474419PresentIn(6, 1, unreadable));
  // A read failure answers "installed", so an unreadable store never makes the .NET check ask for
  // updates that may already be there.
  EXPECT_TRUE(floorgate::cbsHasPackageIn("4490628", unreadable));
  EXPECT_TRUE(floorgate::kb4474419PresentIn(6, 1, store));
  EXPECT_FALSE(floorgate::kb4474419PresentIn(6, 1, empty));
  // The hit lies in the version part of the rollup's identity, "7601.24544.1.4", and not in a KB
  // number.
  EXPECT_TRUE(floorgate::cbsHasPackageIn("24544", store)) << "a substring anywhere in the identity counts";
  EXPECT_FALSE(floorgate::cbsHasPackageIn("4490628", store));
  int listed = 0;
  // Returns an empty list on purpose: line by line with the 6.1 case above, consulting it would
  // give false. The true results below, together with a zero count, show that the release alone
  // decided.
  floorgate::PackageLister counting = [&] {
    ++listed;
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  EXPECT_TRUE(floorgate::kb4474419PresentIn(6, 3, counting));
  EXPECT_TRUE(floorgate::kb4474419PresentIn(10, 0, counting));
  EXPECT_EQ(listed, 0) << "only Windows 7 looks at the store";
}

// The near misses differ in one way each: a suffix, one missing character, letter case, and no
// year. A prefix, substring or case-blind comparison would let at least one of them through.
TEST(Probes, RootNameComparisonIsExact) {
  EXPECT_TRUE(floorgate::isRootCA2011Name(u"Microsoft Root Certificate Authority 2011"));
  EXPECT_FALSE(floorgate::isRootCA2011Name(u"Microsoft Root Certificate Authority 2011 (copy)"));
  EXPECT_FALSE(floorgate::isRootCA2011Name(u"Microsoft Root Certificate Authority 201"));
  EXPECT_FALSE(floorgate::isRootCA2011Name(u"microsoft root certificate authority 2011"));
  EXPECT_FALSE(floorgate::isRootCA2011Name(u"Microsoft Root Certificate Authority"));
}

// The version and kb are copied into their closures, but the package and root probes point at s,
// which must outlive the returned Probes. As kb is separate from s, the two can disagree, which
// the next test relies on.
floorgate::Probes fakeProbes(floorgate::OSVersion v, bool kb, FakeStore& s) {
  return floorgate::Probes{[v] { return v; }, [kb](uint32_t, uint32_t) { return kb; }, s.pkg(), s.root()};
}

TEST(Compute, Win7SP1WithUnreadableStoreWarnsButKeepsNetFxQuiet) {
  // KB4474419 unconfirmed (the store could not be read) while the .NET probes fail open.
  FakeStore s{{"4474419", "4490628"}, true};
  // The braces give major, minor, build, service pack and product type, here 1 for a workstation.
  // The fake store reports both updates as installed while kb is false, which is what an
  // unreadable store looks like to the two kinds of probe.
  floorgate::Result r = floorgate::compute(fakeProbes({6, 1, 7601, 1, 1}, false, s));
  EXPECT_FALSE(r.BelowFloor);
  EXPECT_FALSE(r.Sha2SigningPresent);
  EXPECT_EQ(r.Reason,
            "Windows 7 SP1 build 7601 \u2014 at the Windows 7 SP1 floor, proceeding; KB4474419 not confirmed "
            "present "
            "(see startup warning)");
  // Comparing with a default object checks the kind and the Missing list together.
  EXPECT_EQ(r.NetFx, floorgate::NetFxPrereq{});

  // Only the root certificate is taken away; both updates are still installed. That alone is
  // enough to turn the result into Win7Updates.
  s.rootPresent = false;
  r = floorgate::compute(fakeProbes({6, 1, 7601, 1, 1}, false, s));
  EXPECT_EQ(r.NetFx.Kind, floorgate::PrereqKind::Win7Updates);
}

// A system below the floor gets a third line telling the user what to install. Windows 8 gets two
// lines only, although its NetFx kind is set: the .NET finding is not part of this text.
TEST(Compute, DiagnosticLines) {
  FakeStore s;
  floorgate::Result vista = floorgate::compute(fakeProbes({6, 0, 6002, 2, 1}, true, s));
  EXPECT_EQ(
      floorgate::DiagnosticLines(vista),
      "major=6 minor=0 build=6002 servicePackMajor=2 belowFloor=true sha2SigningPresent=true\n"
      "reason=Windows 6.0 SP2 build 6002 is BELOW the Kestrova Orvella floor (Windows 7 SP1) \u2014 refusing "
      "to "
      "install\n"
      "This version needs Windows 7 SP1 or newer. Please install Service Pack 1 and update KB4474419.\n");
  floorgate::Result win8 = floorgate::compute(fakeProbes({6, 2, 9200, 0, 1}, true, s));
  EXPECT_FALSE(win8.BelowFloor);
  EXPECT_EQ(win8.NetFx.Kind, floorgate::PrereqKind::Win8);
  EXPECT_EQ(floorgate::DiagnosticLines(win8),
            "major=6 minor=2 build=9200 servicePackMajor=0 belowFloor=false sha2SigningPresent=true\n"
            "reason=Windows 6.2 build 9200 \u2014 at/above the Windows 8 floor, proceeding\n");
}

TEST(VerdictOnce, ConcurrentFirstCallsShareOneComputation) {
  floorgate::VerdictOnce once;
  // Atomic because a broken VerdictOnce would run the callback on several threads at once, and the
  // count must still be right then.
  std::atomic<int> computed{0};
  std::atomic<bool> go{false};
  // Sized before any thread starts, so each thread writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<floorgate::Result> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the other locals are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = once.get([&] {
        floorgate::Result r;
        // The run number travels in the result, so a thread that received a second computation
        // would show Build 2 instead of 1.
        r.Build = static_cast<uint32_t>(++computed);
        return r;
      });
    });
  }
  // The threads spin until this point, so that their first calls overlap. Without the gate, an
  // early thread could finish before the last one was created.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(computed, 1);
  for (const auto& r : got) EXPECT_EQ(r.Build, 1u);
}

}  // namespace
