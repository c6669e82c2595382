// A clean-up tied to a scope: the function runs when the scope ends, whatever the way
// out (return, error or exception), exactly once.
#pragma once

#include <utility>

namespace base {

// Runs f when destroyed. Neither copied nor moved, so f runs once.
//
//   auto cancelTimer = base::OnExit([&] { timer.Stop(); });
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace base
