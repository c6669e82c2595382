// The production entry points under Windows (and Wine) with the stand-in service
// program in a scratch install directory: the installed version read from its
// "--version", what is logged without a filtering platform, and a block held and
// released through a bound fake engine with the system's timer running.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/utf8.h"
#include "killswitch/upgradeblock.h"
#include "string_writer.h"
#include "test_tempdir.h"
#include "win32_test_machine.h"

namespace {

namespace fs = std::filesystem;

// The process log captured as bare lines for one test, and the engine unbound after it.
struct EntryOnWindows : ::testing::Test {
  // The captured log is put in place before any entry point runs, and without a prefix, so that
  // the tests can compare whole lines without a time in them.
  void SetUp() override {
    out = std::make_shared<testutil::StringWriter>();
    base::ProcessLog().SetOutput(out);
    base::ProcessLog().SetPrefix(base::LogPrefix::None);
    // The scratch folder plays the install directory, so the program must lie there under its
    // installed name. Its source is found relative to the test program's own folder, not the
    // current directory.
    fs::copy_file((testutil::SelfDir() / KV_PRODUCT_TREE_REL).lexically_normal() / "kestrovad.exe",
                  fs::path(tmp.path()) / "kestrovad.exe");
  }
  void TearDown() override {
    // The hold, the engine and the log belong to the whole process, so each is reset for the next
    // test. The release comes first, while its output still goes to the captured text.
    killswitch::ReleaseUpgradeKillSwitchBlock(host::NativeFileSystem(), base::SystemClock(), false);
    killswitch::SetEngine({});
    base::ProcessLog().SetOutput(base::Stderr());
    base::ProcessLog().SetPrefix(base::LogPrefix::DateTime);
  }
  // Opening the file truncates it, so a second call in one test replaces the version. The text is
  // put into the JSON unescaped, so it must hold no quote or backslash.
  void installedVersion(const std::string& v) {
    std::ofstream(fs::path(tmp.path()) / "kestrovad.test.json", std::ios::binary)
        << R"({"versionOverride":")" + v + R"("})";
  }
  std::string log() { return out->text; }

  testutil::TempDir tmp;
  std::shared_ptr<testutil::StringWriter> out;
};

TEST_F(EntryOnWindows, WithoutAFilteringPlatformTheBlockIsLoggedAsNotAdded) {
  killswitch::SetEngine({});
  installedVersion("10.0.50");
  // Reading the version is checked by itself first. The comparison of the whole log further down
  // then also shows that this reading wrote nothing.
  EXPECT_EQ(
      killswitch::installedVersionAt(host::NativeFileSystem(), base::SystemClock(), tmp.path(), nullptr),
      "10.0.50");
  killswitch::BeginUpgradeKillSwitchBlock(host::NativeFileSystem(), base::SystemClock(), tmp.path());
  EXPECT_EQ(
      log(),
      "[upgrade-block] cannot tell whether the kill switch is armed (the filtering platform is not bound in "
      "this process) -- adding nothing\n");
  EXPECT_FALSE(killswitch::processHold().closeBlock);

  // Cleared so that the next comparison sees the second call only.
  out->text.clear();
  // For this version the line names the build and not the unbound engine, so the version is
  // settled before the engine is asked.
  installedVersion("10.0.58");
  killswitch::BeginUpgradeKillSwitchBlock(host::NativeFileSystem(), base::SystemClock(), tmp.path());
  EXPECT_EQ(
      log(),
      "[upgrade-block] the installed build 10.0.58 keeps the kill-switch block when its service stops (task "
      "856)\n");
  // Nothing is held at this point, and a release of either kind must then stay silent.
  killswitch::ReleaseUpgradeKillSwitchBlock(host::NativeFileSystem(), base::SystemClock(), true);
  killswitch::ReleaseUpgradeKillSwitchBlock(host::NativeFileSystem(), base::SystemClock(), false);
  EXPECT_EQ(log().find("released"), std::string::npos);
}

TEST_F(EntryOnWindows, ABoundEngineHoldsTheBlockUntilTheHealthyRelease) {
  int closed = 0;
  // The first function puts the block up and returns what takes it down again; the second says
  // true to whatever it is asked. The closer refers to the local counter, so the block has to be
  // released before the test body ends.
  killswitch::SetEngine({
      [&]() -> base::Result<killswitch::CloseFunc> { return killswitch::CloseFunc([&] { ++closed; }); },
      [](const std::string&) { return base::Result<bool>(true); },
  });
  // One below 10.0.58, the build that keeps the block by itself in the test above.
  installedVersion("10.0.57");
  killswitch::BeginUpgradeKillSwitchBlock(host::NativeFileSystem(), base::SystemClock(), tmp.path());
  ASSERT_TRUE(killswitch::processHold().closeBlock) << log();
  ASSERT_TRUE(killswitch::processHold().stopTimer) << "the 180 s limit is running";
  killswitch::ReleaseUpgradeKillSwitchBlock(host::NativeFileSystem(), base::SystemClock(), true);
  // Exactly one close. The release also stops the timer, which is checked next, so the timer
  // cannot close the block again later.
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(killswitch::processHold().stopTimer);
  const std::string text = log();
  EXPECT_NE(
      text.find("[upgrade-block] Setup's own block is in force (dynamic session: Windows removes it if Setup "
                "dies)\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[upgrade-block] Setup's own block is released\n"), std::string::npos) << text;
}

}  // namespace
