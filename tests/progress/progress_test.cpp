// The progress controller, the demo driver's cadence and the .NET phase texts.
#include "progress/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using progress::NetFxProgress;
using progress::Progress;
using progress::ProgressController;

TEST(ProgressController, StartsPreparingAndSignalsOncePerUpdate) {
  ProgressController pc;
  EXPECT_EQ(pc.Get(), (Progress{"Preparing\u2026", 0}));
  // Taken before the update, because each signal stands for the next change only: it fires once
  // and stays fired, and a later change needs a fresh one from Changed().
  auto first = pc.Changed();
  EXPECT_FALSE(first->Fired());
  pc.Update("Extracting\u2026", 25);
  EXPECT_TRUE(first->Fired());
  auto second = pc.Changed();
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->Fired());
  EXPECT_EQ(pc.Get(), (Progress{"Extracting\u2026", 25}));
}

TEST(ProgressController, WaiterWakesAtNextUpdateFromAnotherTask) {
  ProgressController pc;
  // The signal is fetched before the thread starts, so the update cannot slip in ahead of it and
  // leave the wait hanging on a later change.
  auto sig = pc.Changed();
  std::thread t([&] { pc.Update("Verifying\u2026", 45); });
  // The wait is bounded, so a lost wake-up fails the test instead of hanging it. EXPECT rather
  // than ASSERT lets the code go on to join the thread, whose destructor would otherwise terminate
  // the program.
  EXPECT_TRUE(sig->WaitFor(10s));
  t.join();
  EXPECT_EQ(pc.Get().Percent, 45);
}

TEST(DemoDriver, CyclesSixPhasesWithTheirHoldTimes) {
  ProgressController pc;
  base::FakeClock clock;
  std::vector<Progress> seen;
  // Each sleep records what is published at that moment, so seen[i] is the phase shown during the
  // i-th hold.
  clock.OnSleep([&](base::Duration) { seen.push_back(pc.Get()); });
  int sleeps = 0;
  // Stopping at the eighth check gives one full round of six holds plus two of the next, enough to
  // show the wrap-around.
  progress::RunDemoDriver(pc, clock, [&] { return ++sleeps == 8; });
  ASSERT_EQ(seen.size(), 8u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].Phase, progress::kDemoPhases[i].Text);
    EXPECT_EQ(seen[i].Percent, progress::kDemoPhases[i].Percent);
  }
  EXPECT_EQ(seen[6].Phase, "Preparing\u2026");  // starts over after the last row
  std::vector<base::Duration> want = {1500ms, 1500ms, 1500ms, 1500ms, 1500ms, 1400ms, 1500ms, 1500ms};
  EXPECT_EQ(clock.Slept(), want);
}

TEST(NetFxPhaseUpdater, PublishesEachWholeMiBOnceAndNamesEveryPhase) {
  ProgressController pc;
  auto update = progress::NetfxPhaseUpdater(pc);
  std::vector<std::string> published;
  const int64_t total = 3 * 1048576 + 524288;  // 3.5 MiB
  auto record = [&] {
    auto sig = pc.Changed();
    return sig;
  };
  // Steps of 64 KiB make 57 calls, but only those at 0, 1, 2 and 3 MiB may publish. The 3.5 MiB
  // total is shown rounded down to 3.
  for (int64_t done = 0; done <= total; done += 65536) {
    auto sig = record();
    update(NetFxProgress{progress::PhaseDownloading, done, total});
    if (sig->Fired()) published.push_back(pc.Get().Phase);
  }
  std::vector<std::string> want;
  for (int mib = 0; mib <= 3; ++mib) {
    want.push_back("Downloading .NET Framework 4.8\u2026 " + std::to_string(mib) + " / 3 MB");
  }
  EXPECT_EQ(published, want);
  EXPECT_EQ(pc.Get().Percent, 5);

  struct Case {
    int phase;
    const char* text;
  } cases[] = {{progress::PhaseVerifying, "Verifying .NET Framework 4.8\u2026"},
               {progress::PhaseInstalling, "Installing .NET Framework 4.8 (a few minutes)\u2026"},
               {progress::PhaseChecking, "Checking .NET Framework\u2026"},
               {42, "Checking .NET Framework\u2026"}};
  // A phase number without a text of its own, such as 42, gets the checking text.
  for (const auto& c : cases) {
    update(NetFxProgress{c.phase, 0, 0});
    EXPECT_EQ(pc.Get(), (Progress{c.text, 5}));
  }
}

}  // namespace
