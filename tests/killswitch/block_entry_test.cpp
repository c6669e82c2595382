// The entry points over a fake environment (a fresh install does nothing, failures
// are contained) and the production environment's filtering-platform slots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/fmt.h"
#include "killswitch/upgradeblock.h"
#include "scratch_fs.h"

namespace {

namespace fs = std::filesystem;

// Counts and collects what the entry points do with their environment. The callbacks capture this
// object's address, so it must outlive the environments it hands out and a close function kept in
// the hold.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::string> envDirs;
  int closed = 0;
  int removes = 0;
  int daemonAsked = 0;
  bool throwIn = false;

  killswitch::UpgradeBlockEnv env(const std::string& dir) {
    // Noted when the environment is built, so an empty list proves that the entry point returned
    // before asking for one.
    envDirs.push_back(dir);
    killswitch::UpgradeBlockEnv e;
    e.oldVersion = [] { return std::string("10.0.40"); };
    e.armed = [] { return base::Result<bool>(true); };
    e.alwaysRequested = [] { return true; };
    e.addBlock = [this]() -> base::Result<killswitch::CloseFunc> {
      // The flag is read when the callback runs, not when the environment is built, so a test can
      // switch failures on and off between calls.
      if (throwIn) throw std::runtime_error("engine record out of range");
      return killswitch::CloseFunc([this] { ++closed; });
    };
    e.writeIntent = [] { return base::Error::success(); };
    e.removeIntent = [this] { ++removes; };
    e.daemonBlockInForce = [this] {
      // An int is thrown on purpose: it doesn't derive from std::exception, so a handler for that
      // type alone would let it through.
      if (throwIn) throw 42;
      ++daemonAsked;
      return true;
    };
    e.logf = [this](const std::string& l) { lines.push_back(l); };
    return e;
  }
};

// The hold is the state that links begin to release: each deps() call builds a new value but
// points to the same hold. It is declared after the recorder and so destroyed first, while the
// recorder that its close function points to still exists.
struct EntryFixture : ::testing::Test {
  testutil::ScratchFS sfs;
  Recorder rec;
  killswitch::UpgradeBlockHold hold;
  killswitch::BlockEntryDeps deps() {
    killswitch::BlockEntryDeps d;
    d.hold = &hold;
    d.env = [this](const std::string& dir) { return rec.env(dir); };
    d.fs = sfs.shared();
    d.log = [this](const std::string& l) { rec.lines.push_back(l); };
    return d;
  }
};

TEST_F(EntryFixture, AFreshInstallAddsNothing) {
  // The folder was never created, so there is no old binary in it. The next call covers the empty
  // path.
  killswitch::beginUpgradeKillSwitchBlockWith(deps(), sfs.Win("Kestrova"));
  killswitch::beginUpgradeKillSwitchBlockWith(deps(), "");
  EXPECT_TRUE(rec.envDirs.empty());
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_FALSE(hold.closeBlock);
}

TEST_F(EntryFixture, AnUpgradeHoldsTheBlockUntilTheOutcome) {
  fs::create_directories(sfs.Host("Kestrova"));
  // Two bytes are enough, because the fake environment supplies the old version "10.0.40" and the
  // file is not run. It has to exist for the folder to count as an installation.
  std::ofstream(sfs.Host("Kestrova\\kestrovad.exe")) << "MZ";
  killswitch::beginUpgradeKillSwitchBlockWith(deps(), sfs.Win("Kestrova"));
  EXPECT_EQ(rec.envDirs, std::vector<std::string>{sfs.Win("Kestrova")});
  // An ASSERT, since the releases below mean nothing unless the block is held.
  ASSERT_TRUE(hold.closeBlock);
  EXPECT_TRUE(hold.wroteIntent);

  // Healthy: the new service's block is asked for, the intent stays.
  killswitch::releaseUpgradeKillSwitchBlockWith(deps(), true);
  EXPECT_EQ(rec.envDirs.back(), "") << "the release needs no directory";
  // The fake answers true at once, so a single question is enough before the block is closed.
  EXPECT_EQ(rec.daemonAsked, 1);
  EXPECT_EQ(rec.closed, 1);
  EXPECT_EQ(rec.removes, 0);
  // A rollback afterwards still removes the intent this run wrote.
  killswitch::releaseUpgradeKillSwitchBlockWith(deps(), false);
  // Still 1: the first release used up the close function, and the second must not run it again.
  // The intent, by contrast, is still known to be this run's own and can be removed.
  EXPECT_EQ(rec.closed, 1);
  EXPECT_EQ(rec.removes, 1);
}

TEST_F(EntryFixture, UnexpectedFailuresAreContainedAndLogged) {
  fs::create_directories(sfs.Host("Kestrova"));
  std::ofstream(sfs.Host("Kestrova\\kestrovad.exe")) << "MZ";
  // Makes addBlock throw a std::runtime_error in the middle of begin; its what() text must end up
  // in the log line.
  rec.throwIn = true;
  killswitch::beginUpgradeKillSwitchBlockWith(deps(), sfs.Win("Kestrova"));
  EXPECT_EQ(
      rec.lines.back(),
      "[upgrade-block] internal error in begin (ignored, the swap goes on): engine record out of range");
  rec.throwIn = false;
  // Had the failed begin kept the lock, this second one could not take the block.
  killswitch::beginUpgradeKillSwitchBlockWith(deps(), sfs.Win("Kestrova"));
  ASSERT_TRUE(hold.closeBlock) << "the lock was given back";

  // In release it is daemonBlockInForce that throws, with a value that carries no text, so the log
  // falls back to a fixed phrase.
  rec.throwIn = true;
  killswitch::releaseUpgradeKillSwitchBlockWith(deps(), true);
  EXPECT_EQ(rec.lines.back(),
            "[upgrade-block] internal error in release (ignored, the swap goes on): an exception of an "
            "unknown type");

  killswitch::BlockEntryDeps broken = deps();
  // Here the factory itself throws, before there is an environment with a logger of its own. The
  // message must still be logged, through the log function in the deps.
  broken.env = [](const std::string&) -> killswitch::UpgradeBlockEnv { throw std::logic_error("no env"); };
  killswitch::releaseUpgradeKillSwitchBlockWith(broken, false);
  EXPECT_EQ(rec.lines.back(),
            "[upgrade-block] internal error in release (ignored, the swap goes on): no env");
}

// The production environment with the filtering platform bound to fakes, and unbound.
TEST(ProductionEnv, EngineSlots) {
  // The engine binding is shared by the whole process. A destructor resets it even when an ASSERT
  // leaves the test early, so later tests don't inherit these fakes.
  struct Restore {
    ~Restore() { killswitch::SetEngine({}); }
  } restore;

  testutil::ScratchFS sfs;
  base::FakeClock clock;
  killswitch::SetEngine({});
  killswitch::UpgradeBlockEnv unbound = killswitch::productionUpgradeBlockEnv(sfs.shared(), clock, "");
  auto armed = unbound.armed();
  // This tests whether the result holds an error, not whether the answer is false: a successful
  // result holding false would fail the check.
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error().message(), "the filtering platform is not bound in this process");
  auto added = unbound.addBlock();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "the filtering platform is not bound in this process");
  // This callback returns a plain bool and has no way to pass an error on, so an unbound platform
  // reads as "not in force".
  EXPECT_FALSE(unbound.daemonBlockInForce());
  EXPECT_EQ(unbound.oldVersion(), "") << "no directory, no version";

  std::vector<std::string> asked;
  int closed = 0;
  // Captured by reference in the query slot, so assigning to it later changes what the bound
  // environment sees without binding again.
  base::Result<bool> answer = true;
  killswitch::SetEngine({
      [&]() -> base::Result<killswitch::CloseFunc> { return killswitch::CloseFunc([&] { ++closed; }); },
      [&](const std::string& key) {
        asked.push_back(key);
        return answer;
      },
  });
  killswitch::UpgradeBlockEnv bound = killswitch::productionUpgradeBlockEnv(sfs.shared(), clock, "");
  EXPECT_TRUE(*bound.armed());
  EXPECT_TRUE(bound.daemonBlockInForce());
  answer = base::New("FwpmEngineOpen0 failed (hr=1764)");
  EXPECT_FALSE(bound.armed());
  EXPECT_FALSE(bound.daemonBlockInForce()) << "an error counts as not shown";
  // The four entries come from the two armed() and the two daemonBlockInForce() calls above. Both
  // callbacks must query the same key, and the failing calls count as well.
  EXPECT_EQ(asked, std::vector<std::string>(4, "5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5c"));
  auto close = bound.addBlock();
  ASSERT_TRUE(close);
  (*close)();
  // The engine's own close function came back through addBlock and ran when it was called.
  EXPECT_EQ(closed, 1);
}

TEST(InstalledVersionAt, NoDirectoryOrNoBinary) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  testutil::ScratchFS sfs;
  base::FakeClock clock;
  // An empty directory is a normal case and stays silent, unlike the next call, where the scratch
  // root exists but holds no binary and one line is logged.
  EXPECT_EQ(killswitch::installedVersionAt(sfs.shared(), clock, "", log), "");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(killswitch::installedVersionAt(sfs.shared(), clock, sfs.Root(), log), "");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The cause in the
  // parentheses is left open.
  EXPECT_EQ(lines[0].rfind("[upgrade-block] cannot read the installed version (", 0), 0u) << lines[0];
}

}  // namespace
