// The lift and the uninstall clean-up over the real fwpuclnt.dll bindings under Wine,
// where the engine cannot be opened (0x6E4): both log, answer their failure values and
// never reach FwpmTransactionBegin0 (whose call would end the process there).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "killswitch/lift.h"
#include "scratch_fs.h"

namespace {

using namespace std::chrono_literals;

// Wine's ntdll exports this function and the one in Windows does not. The module is loaded in
// every process, so its handle can be asked for without loading it.
bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

struct LiftOnSystemEngine : ::testing::Test {
  base::FakeClock clock;
  testutil::ScratchFS scratch;
  std::vector<std::string> lines;
  // A release with true adds 100 and one with false adds 1, so a sum of 1 means a single call,
  // with false. Two such calls would give 2.
  int releases = 0;
  // Built with the system's parts so that the engine bindings are the real ones; SetUp then
  // replaces the parts around them.
  killswitch::Deps deps = killswitch::SystemDeps(host::NativeFileSystem(), base::SystemClock(),
                                                 [this](bool healthy) { releases += healthy ? 100 : 1; });

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the real engine on Windows is not
    // touched.
    if (!onWine()) GTEST_SKIP() << "on Windows the engine opens; this checks Wine's refusal";
    // The waits are recorded on this clock instead of being slept.
    deps.clock = &clock;
    deps.log = [this](const std::string& l) { lines.push_back(l); };
    deps.programData = [this]() -> base::Result<std::string> { return scratch.Win("ProgramData"); };
    // Together with the folder above, this keeps file changes away from the machine's real
    // ProgramData.
    deps.fs = scratch.shared();
  }
  bool logged(const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

TEST_F(LiftOnSystemEngine, LiftAnswersOneAndLogsTheWarning) {
  EXPECT_EQ(killswitch::LiftKillSwitchBlock(deps), 1);
  EXPECT_EQ(releases, 1) << "released once, with false";
  // Two growing waits, 2 s together, before the lift gives up.
  EXPECT_EQ(clock.Slept(), (std::vector<base::Duration>{500ms, 1500ms}));
  // The 1 is not a count of filters found, since the engine never opened. It is the value for an
  // unknown state, and the same number that the call returned.
  EXPECT_TRUE(
      logged("[failsafe] kill-switch lift: WARNING: 1 of our filter(s) are still in force (or the state "
             "could not be read) -- the internet may stay blocked until a reboot"));
}

TEST_F(LiftOnSystemEngine, UninstallCleanUpLogsAndGoesOn) {
  killswitch::DisableKillSwitchWFP(deps);
  EXPECT_TRUE(
      logged("[uninstall] WFP cleanup: transactional passes failed (FwpmEngineOpen0 failed (hr=1764)) — one "
             "best-effort pass deleting what it can"));
  // Here the count is 0, but the warning still appears because of the error: a count taken without
  // an open engine does not prove that nothing is left.
  EXPECT_TRUE(
      logged("[uninstall] WFP cleanup: WARNING: FwpmEngineOpen0 failed (hr=1764) (0 of our filter(s) left) — "
             "the kill switch may still be blocking traffic until a reboot"));
}

}  // namespace
