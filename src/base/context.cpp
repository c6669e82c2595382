// Cancellation context state: one mutex, a condition variable, callbacks and children.
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace base {

const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

// Parent and child refer to each other only through weak pointers, so neither keeps the other
// alive. nextId starts at 1 because OnDone returns 0 for a callback that already ran.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<MonoTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  std::shared_ptr<Timer> timer;
  std::weak_ptr<State> parent;
  uint64_t parentCallback = 0;

  // The first call fixes err and cause; later ones change nothing. Timer and callbacks are moved
  // out under the lock and used after it, because a callback may call back into this context,
  // which would deadlock on mu.
  void finish(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      cbs.swap(callbacks);
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    for (auto& [id, f] : cbs) f();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    child->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = child;
  uint64_t id = Context(s_).OnDone([weak, parent = std::weak_ptr<State>(s_)]() {
    auto c = weak.lock();
    auto p = parent.lock();
    // The parent's fields need no lock here: finish sets them before it runs callbacks and never
    // changes them again.
    if (c && p) c->finish(p->err, p->cause);
  });
  child->parent = s_;
  child->parentCallback = id;
  CancelFunc cancel = [weak](Error cause) {
    if (auto c = weak.lock()) {
      c->finish(ErrCanceled, cause);
      // Drops the parent's entry, so a long-lived parent does not collect callbacks of cancelled
      // children; id 0 erases nothing.
      if (auto p = c->parent.lock()) Context(p).RemoveCallback(c->parentCallback);
    }
  };
  return {Context(child), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock& clock, MonoTime deadline) const {
  auto [ctx, cancel] = WithCancel();
  {
    std::lock_guard<std::mutex> lk(ctx.s_->mu);
    // A later deadline does not extend an inherited one: with 5 s inherited and 8 s asked,
    // Deadline stays at 5 s.
    if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
  }
  Duration left = std::chrono::duration_cast<Duration>(deadline - clock.Mono());
  if (left <= Duration::zero()) {
    ctx.s_->finish(ErrDeadlineExceeded, Error());
    return {ctx, cancel};
  }
  std::weak_ptr<State> weak = ctx.s_;
  auto t = clock.AfterFunc(left, [weak]() {
    if (auto c = weak.lock()) c->finish(ErrDeadlineExceeded, Error());
  });
  {
    std::lock_guard<std::mutex> lk(ctx.s_->mu);
    // The context may finish between AfterFunc and this lock. The timer is then not stored and
    // finish could not stop it, so the check below does.
    if (!ctx.s_->done) ctx.s_->timer = t;
  }
  if (ctx.Done()) t->Stop();
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock& clock, Duration d) const {
  return WithDeadline(clock, clock.Mono() + d);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->cause;
}

std::optional<MonoTime> Context::Deadline() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  // True means done, at once if it already was; false means d ran out first.
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> f) const {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  // Already done: f runs on the caller's thread, outside the lock, before OnDone returns.
  f();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace base
