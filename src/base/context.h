// Cancellation context: a done signal with a cause, set by cancel or by a deadline,
// inherited by children. Used by downloads and program runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// A cancellable scope. Copies share the same state.
//
//   auto [ctx, cancel] = base::Context::Background().WithTimeout(clock, 15s);
//   runner.Run(ctx, spec);   // killed when the 15 s run out
//   cancel(base::Error());   // releases the timer; a no-op when already done
class Context {
 public:
  using CancelFunc = std::function<void(Error cause)>;

  static Context Background();

  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock& clock, MonoTime deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock& clock, Duration d) const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, success before.
  Error Err() const;
  // The cause given to cancel (or Err() when none was given).
  Error Cause() const;
  std::optional<MonoTime> Deadline() const;

  // Blocks until done or until the real time d has passed; reports Done().
  bool WaitFor(Duration d) const;
  // Runs f once when the context ends (at once if it already has). Returns an id
  // for RemoveCallback.
  uint64_t OnDone(std::function<void()> f) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
