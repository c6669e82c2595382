/*
 * Calls attempt at least once, then again after each pause until it succeeds or the time left is
 * too short for another pause.
 */
#include "launchretry/launchretry.h"

namespace launchretry {

base::Error Do(base::Clock& clock, base::Duration budget, base::Duration delay, const base::LogFunc& logger,
               const std::function<base::Error()>& attempt) {
  const base::MonoTime deadline = clock.Mono() + budget;
  int n = 1;
  base::Error err;
  for (;; ++n) {
    err = attempt();
    if (!err) return base::Error::success();
    // With 15 s and 1 s, a failure at 14.2 s leaves 0.8 s and ends the loop without a sleep past
    // the deadline.
    if (deadline - clock.Mono() < delay) break;
    if (logger)
      logger(base::Sprintf("de-elevated launch failed (attempt %d): %v -- retrying in %s", n, err, delay));
    clock.Sleep(delay);
  }
  if (logger) {
    logger(base::Sprintf("de-elevated launch failed (attempt %d, giving up after %s): %v", n, budget, err));
  }
  return err;
}

}  // namespace launchretry
