// Injected time: wall clock, monotonic clock, sleep and after-func timers, with a
// fake for tests so that no unit test ever sleeps for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fmt.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// A pending call made by Clock::AfterFunc. Stop prevents a call that has not
// started; it reports whether it did so.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

// The time source every component takes instead of reading the system directly.
//
//   void retry(base::Clock& clock) { clock.Sleep(250ms); }
//   base::FakeClock fake; retry(fake); EXPECT_EQ(fake.Slept(), {250ms});
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;   // for texts and file times
  virtual MonoTime Mono() = 0;  // for deadlines and elapsed time
  virtual void Sleep(Duration d) = 0;
  // Runs f once, on another task, after d. The returned timer may be dropped
  // without stopping the call.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
};

// The real clock. Timers run on a thread of their own each.
Clock& SystemClock();

// A deterministic clock: Sleep advances time at once (and records the duration);
// Advance moves time and runs due timers, in due order, on the caller's thread.
class FakeClock : public Clock {
 public:
  FakeClock();
  WallTime Now() override;
  MonoTime Mono() override;
  void Sleep(Duration d) override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;

  void Advance(Duration d);
  // Every Sleep so far, in order.
  std::vector<Duration> Slept();
  // Time advanced since construction.
  Duration Elapsed();
  // Called at the start of every Sleep (before time moves), e.g. to release the
  // lock a test holds after the second poll.
  void OnSleep(std::function<void(Duration)> hook);

 private:
  struct Pending;
  void runDue();
  std::mutex mu_;
  Duration elapsed_{0};
  WallTime wallStart_;
  MonoTime monoStart_;
  std::vector<Duration> slept_;
  std::vector<std::shared_ptr<Pending>> timers_;
  std::function<void(Duration)> onSleep_;
};

}  // namespace base
