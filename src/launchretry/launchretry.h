// Repeats a failing de-elevated app launch for a bounded time: the user's shell may
// still be starting (no explorer.exe yet) right after an install or a rollback.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/log.h"

namespace launchretry {

// Runs attempt until it succeeds or the budget is spent, sleeping delay (through
// clock) between attempts. It stops when less than delay remains before the deadline,
// logs the give-up line and returns the last attempt's error. Each retry is logged:
//   "de-elevated launch failed (attempt %d): %v -- retrying in %s"
//   "de-elevated launch failed (attempt %d, giving up after %s): %v"
// An empty logger logs nothing.
//
//   base::Error err = launchretry::Do(clock, 15s, 1s, log, [&] { return tryOnce(); });
base::Error Do(base::Clock& clock, base::Duration budget, base::Duration delay, const base::LogFunc& logger,
               const std::function<base::Error()>& attempt);

}  // namespace launchretry
