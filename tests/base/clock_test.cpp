// The fake clock and the cancellation context: deadlines without real sleeping.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/context.h"
#include "base/log.h"

namespace {

using namespace std::chrono_literals;

// The timers are registered out of due order, at 2s, 1.5s and 1s, and the 1.5s one is stopped.
// Sleep moves the clock to 250ms, before any is due, so nothing fires. Advance then passes both
// remaining timers in one step and must run 1 before 2. A stopped timer that still fired would
// show as 99 between them.
TEST(FakeClock, SleepAdvancesAndTimersFireInDueOrder) {
  base::FakeClock clock;
  auto start = clock.Mono();
  std::vector<int> fired;
  clock.AfterFunc(2s, [&] { fired.push_back(2); });
  auto stopped = clock.AfterFunc(1500ms, [&] { fired.push_back(99); });
  clock.AfterFunc(1s, [&] { fired.push_back(1); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  clock.Sleep(250ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(5s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Mono() - start, 5250ms);
  // Slept records the durations given to Sleep; the 5s passed to Advance is not among them.
  EXPECT_EQ(clock.Slept(), std::vector<base::Duration>{250ms});
}

TEST(Context, CancelWithCauseReachesChildren) {
  auto [parent, cancelParent] = base::Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  base::Error cause = base::New("stalled");
  bool notified = false;
  // The callback must have run by the time cancelParent returns, since the flag is read with no
  // wait.
  child.OnDone([&] { notified = true; });
  EXPECT_FALSE(child.Done());
  cancelParent(cause);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(notified);
  EXPECT_TRUE(base::Is(child.Err(), base::ErrCanceled));
  // Err gives the general kind of end, ErrCanceled, while Cause keeps the error handed to the
  // parent's cancel function.
  EXPECT_TRUE(base::Is(child.Cause(), cause));
  cancelChild(base::Error());  // a no-op once done
  EXPECT_TRUE(base::Is(child.Cause(), cause));
}

TEST(Context, DeadlineFromInjectedClock) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(clock, 15s);
  // 14s leaves the 15s deadline open and one more second lands exactly on it, which already counts
  // as expired.
  clock.Advance(14s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), base::ErrDeadlineExceeded);
  // A deadline that is already past ends the context at creation, without the clock being
  // advanced.
  auto [past, c2] = base::Context::Background().WithTimeout(clock, -1s);
  EXPECT_TRUE(past.Done());
  cancel(base::Error());
  c2(base::Error());
}

// The lines a logger writes, waited for across threads.
class LineWaiter : public base::Writer {
 public:
  // Runs on the timer's thread, so the text is changed under the mutex before waiters are woken.
  // It returns the full length to report a complete write.
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_ += d;
    cv_.notify_all();
    return d.size();
  }
  // The condition is checked before blocking, so text that arrived earlier is found too. After 10s
  // it returns whatever was written, so the caller must still look for the needle.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return text_.find(needle) != std::string::npos; });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A real timer's call runs on a thread nobody waits for: what it throws is logged and
// the process goes on.
TEST(SystemClock, ATimerCallThatThrowsIsLoggedNotFatal) {
  auto out = std::make_shared<LineWaiter>();
  base::ProcessLog().SetOutput(out);
  // The output is replaced before this call because a 0s timer may fire at once on its own thread.
  base::SystemClock().AfterFunc(0s, [] { throw std::runtime_error("watchdog broke"); });
  std::string text = out->WaitFor("watchdog broke");
  // The log is shared by the whole process, so it goes back to stderr before the check.
  base::ProcessLog().SetOutput(base::Stderr());
  EXPECT_NE(text.find("[setup] internal error: timer callback: unexpected exception: watchdog broke"),
            std::string::npos)
      << text;
}

}  // namespace
