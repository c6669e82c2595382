// The system clock and the fake clock used by tests.
#include "base/clock.h"

#include <algorithm>
#include <thread>

#include "base/contain.h"
#include "base/log.h"

namespace base {

namespace {

// The timer's thread and its callers share this object. mu_ decides the race between firing and
// Stop: whichever sets its flag first wins, so Stop returns true only if the callback will never
// run.
class SystemTimer : public Timer, public std::enable_shared_from_this<SystemTimer> {
 public:
  bool Stop() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fired_ || stopped_) return false;
    stopped_ = true;
    cv_.notify_all();
    return true;
  }
  void start(Duration d, std::function<void()> f) {
    // The detached thread holds its own reference, so the timer survives a caller that drops the
    // returned pointer; this needs the object to be owned by a shared_ptr already.
    auto self = shared_from_this();
    std::thread([self, d, f = std::move(f)]() {
      {
        std::unique_lock<std::mutex> lk(self->mu_);
        auto until = std::chrono::steady_clock::now() + d;
        // The predicate ignores spurious wakeups and catches a Stop that came before the wait
        // began.
        self->cv_.wait_until(lk, until, [&] { return self->stopped_; });
        if (self->stopped_) return;
        // Set under the lock, which is released before the callback runs, so a callback may call
        // Stop on its own timer and gets false.
        self->fired_ = true;
      }
      // Nobody waits for a timer's call: what escapes it is logged, not left to end
      // the process without a word.
      if (Error err = Contain("timer callback", f)) ProcessLog().Printf("[setup] internal error: %v", err);
    }).detach();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  bool stopped_ = false;
};

class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    auto t = std::make_shared<SystemTimer>();
    t->start(d, std::move(f));
    return t;
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may outlive main
  return *clock;
}

// Stop locks the clock's mutex, so the clock must outlive any timer on which Stop is called. done
// covers both a stopped and a started call; the entry stays in timers_ until runDue sweeps it.
struct FakeClock::Pending : Timer {
  FakeClock* owner = nullptr;
  Duration due{0};
  std::function<void()> f;
  bool done = false;
  bool Stop() override {
    std::lock_guard<std::mutex> lk(owner->mu_);
    if (done) return false;
    done = true;
    return true;
  }
};

FakeClock::FakeClock()
    : wallStart_(std::chrono::system_clock::time_point(std::chrono::seconds(1766000000))),
      monoStart_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> lk(mu_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

MonoTime FakeClock::Mono() {
  std::lock_guard<std::mutex> lk(mu_);
  return monoStart_ + elapsed_;
}

void FakeClock::Sleep(Duration d) {
  std::function<void(Duration)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    slept_.push_back(d);
    // Copied out so the hook runs without mu_, which is not recursive, and may itself call Advance
    // or OnSleep.
    hook = onSleep_;
  }
  if (hook) hook(d);
  if (d > Duration::zero()) Advance(d);
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  auto p = std::make_shared<Pending>();
  p->owner = this;
  p->f = std::move(f);
  {
    std::lock_guard<std::mutex> lk(mu_);
    p->due = elapsed_ + std::max(d, Duration::zero());
    timers_.push_back(p);
  }
  if (d <= Duration::zero()) runDue();
  return p;
}

void FakeClock::Advance(Duration d) {
  Duration target;
  {
    std::lock_guard<std::mutex> lk(mu_);
    target = elapsed_ + d;
  }
  // Move through each due timer in order so a callback sees its own due time.
  for (;;) {
    std::shared_ptr<Pending> next;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& t : timers_) {
        // The strict comparison lets the timer added first win a tie. With timers due at 30 and 10
        // and a target of 50, calls run at 10, then 30, and time ends at 50; one that the first
        // callback adds for 20 runs between them.
        if (!t->done && t->due <= target && (!next || t->due < next->due)) next = t;
      }
      if (!next) {
        // max keeps time from going backwards when a callback advanced the clock itself or d was
        // negative.
        elapsed_ = std::max(elapsed_, target);
        break;
      }
      elapsed_ = std::max(elapsed_, next->due);
      next->done = true;
    }
    next->f();
  }
  runDue();
}

void FakeClock::runDue() {
  for (;;) {
    std::shared_ptr<Pending> next;
    {
      std::lock_guard<std::mutex> lk(mu_);
      timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](auto& t) { return t->done; }),
                    timers_.end());
      for (auto& t : timers_) {
        if (t->due <= elapsed_) {
          next = t;
          break;
        }
      }
      if (!next) return;
      next->done = true;
    }
    next->f();
  }
}

std::vector<Duration> FakeClock::Slept() {
  std::lock_guard<std::mutex> lk(mu_);
  return slept_;
}

Duration FakeClock::Elapsed() {
  std::lock_guard<std::mutex> lk(mu_);
  return elapsed_;
}

void FakeClock::OnSleep(std::function<void(Duration)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  onSleep_ = std::move(hook);
}

}  // namespace base
