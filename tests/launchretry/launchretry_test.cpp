// The retry budget of the de-elevated launch on a fake clock: when attempts happen,
// when the helper gives up, and the exact lines it logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "launchretry/launchretry.h"

namespace {

using namespace std::chrono_literals;

struct Retries {
  base::FakeClock clock;
  std::vector<std::string> lines;
  std::vector<base::Duration> attemptsAt;  // time since the start, per attempt
  base::Error err;

  // Attempts fail (each taking `cost` of time) until attempt number succeedOn.
  void go(int succeedOn, base::Duration cost, bool withLogger = true) {
    base::LogFunc log;
    if (withLogger) log = [this](const std::string& l) { lines.push_back(l); };
    err = launchretry::Do(clock, 15s, 1s, log, [&]() -> base::Error {
      attemptsAt.push_back(clock.Elapsed());
      clock.Advance(cost);
      if (static_cast<int>(attemptsAt.size()) == succeedOn) return base::Error::success();
      return base::Errorf("find explorer: explorer.exe not found in current session (try %d)",
                          static_cast<int>(attemptsAt.size()));
    });
  }
};

TEST(LaunchRetry, InstantFailuresAreRetriedOneSecondApartUntilLessThanASecondRemains) {
  Retries r;
  r.go(0, 0s);
  // Attempts at 0 s .. 15 s: after the one at 15 s nothing of the budget is left.
  ASSERT_EQ(r.attemptsAt.size(), 16u);
  for (size_t i = 0; i < r.attemptsAt.size(); ++i) EXPECT_EQ(r.attemptsAt[i], base::Duration(1s) * i) << i;
  EXPECT_EQ(r.clock.Slept(), std::vector<base::Duration>(15, 1s));
  ASSERT_EQ(r.lines.size(), 16u);
  EXPECT_EQ(r.lines[0],
            "de-elevated launch failed (attempt 1): find explorer: explorer.exe not found in current session "
            "(try 1) -- retrying in 1s");
  EXPECT_EQ(
      r.lines[14],
      "de-elevated launch failed (attempt 15): find explorer: explorer.exe not found in current session "
      "(try 15) -- retrying in 1s");
  EXPECT_EQ(
      r.lines[15],
      "de-elevated launch failed (attempt 16, giving up after 15s): find explorer: explorer.exe not found in "
      "current session (try 16)");
  EXPECT_EQ(r.err.message(), "find explorer: explorer.exe not found in current session (try 16)");
}

TEST(LaunchRetry, SlowAttemptsGiveUpAsSoonAsLessThanTheDelayRemains) {
  Retries r;
  r.go(0, 300ms);
  // Attempt k starts at 1.3 s * (k-1); the 12th ends at 14.6 s, 0.4 s before the deadline.
  ASSERT_EQ(r.attemptsAt.size(), 12u);
  EXPECT_EQ(r.attemptsAt.back(), 14300ms);
  EXPECT_EQ(r.clock.Slept().size(), 11u);
  EXPECT_EQ(
      r.lines.back(),
      "de-elevated launch failed (attempt 12, giving up after 15s): find explorer: explorer.exe not found in "
      "current session (try 12)");
}

TEST(LaunchRetry, SuccessEndsTheRetriesWithoutAGiveUpLine) {
  Retries r;
  r.go(3, 0s);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.attemptsAt.size(), 3u);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1],
            "de-elevated launch failed (attempt 2): find explorer: explorer.exe not found in current session "
            "(try 2) -- retrying in 1s");
}

TEST(LaunchRetry, AnEmptyLoggerLogsNothingAndKeepsTheSchedule) {
  Retries r;
  r.go(0, 0s, /*withLogger=*/false);
  EXPECT_EQ(r.attemptsAt.size(), 16u);
  EXPECT_EQ(r.err.message(), "find explorer: explorer.exe not found in current session (try 16)");
}

}  // namespace
