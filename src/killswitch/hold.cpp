// The decision, and the hold's moves between idle and holding.
#include <exception>
#include <utility>

#include "base/contain.h"
#include "base/fmt.h"
#include "killswitch/upgradeblock.h"
#include "versions/version.h"

namespace killswitch {

namespace {

// Decides whether an upgrade needs a temporary block of Setup's own, and keeps that block until
// the new service has taken over or a time limit passes. Begin gathers the facts, has
// planUpgradeBlock judge them, then adds the block, starts the timer and writes the intent as the
// plan says. ReleaseAfterHealthy and the timer's watchdog both end in release, while Extend swaps
// the running timer for a fresh one. The shared state is closeBlock, stopTimer and wroteIntent,
// guarded by mu; a non-empty closeBlock means the hold is in force.
void logLine(const UpgradeBlockEnv& env, const std::string& line) {
  if (env.logf) env.logf(line);
}

// Builds that keep their block, as far as the version text tells: an unreadable or
// malformed version counts as old, so the user stays protected.
bool keepsBlock(std::string_view installed) {
  auto cmp = versions::CompareVersions(installed, kKeepsBlockVersion);
  return cmp && *cmp >= 0;
}

}  // namespace

// The tests run in order of precedence: a build that keeps its block needs nothing, whatever the
// armed query said, and armedErr comes before armed because armed means nothing after a failed
// query. WriteIntent is set only together with AddBlock.
UpgradePlan planUpgradeBlock(std::string_view installed, bool armed, const base::Error& armedErr,
                             bool always) {
  UpgradePlan p;
  if (keepsBlock(installed)) {
    p.Reason = base::Sprintf(
        "the installed build %s keeps the kill-switch block when its service stops (task 856)", installed);
    return p;
  }
  if (armedErr) {
    p.Reason = base::Sprintf("cannot tell whether the kill switch is armed (%v) -- adding nothing", armedErr);
    return p;
  }
  if (!armed) {
    p.Reason = "the kill switch is not armed";
    return p;
  }
  p.AddBlock = true;
  p.WriteIntent = always;
  p.Reason = base::Sprintf(
      "the kill switch is armed and the installed build (%q) disarms it when its service stops", installed);
  if (always) p.Reason += "; the user's mode is Always";
  return p;
}

bool UpgradeBlockHold::Begin(const UpgradeBlockEnv& env) {
  // The lock is held to the end, across the calls into env, so none of those functions may call
  // back into this hold: the mutex is not recursive.
  std::lock_guard<std::mutex> lk(mu);
  if (closeBlock) return true;

  std::string installed = env.oldVersion ? env.oldVersion() : std::string();
  bool armed = false;
  bool always = false;
  base::Error armedErr;
  if (!keepsBlock(installed)) {
    base::Result<bool> a = env.armed ? env.armed() : base::Result<bool>(base::New("no way to ask"));
    if (a) {
      armed = *a;
    } else {
      armedErr = a.error();
    }
    if (armed && !armedErr && env.alwaysRequested) always = env.alwaysRequested();
  }
  UpgradePlan plan = planUpgradeBlock(installed, armed, armedErr, always);
  logLine(env, "[upgrade-block] " + plan.Reason);
  if (!plan.AddBlock) return false;

  base::Result<CloseFunc> added =
      env.addBlock ? env.addBlock() : base::Result<CloseFunc>(base::New("no way to add the block"));
  if (!added) {
    logLine(
        env,
        base::Sprintf(
            "[upgrade-block] WARNING: could not add Setup's own block (%v) -- the swap goes on without it",
            added.error()));
  } else {
    // A block without a closing operation is still a block in force.
    closeBlock = *added ? std::move(*added) : CloseFunc([] {});
    logLine(
        env,
        "[upgrade-block] Setup's own block is in force (dynamic session: Windows removes it if Setup dies)");
    if (env.afterFunc) {
      // The timer can fire after the caller's env is gone, so it captures a copy; the hold itself
      // is captured as a raw pointer and must outlive the timer.
      UpgradeBlockEnv timerEnv = env;
      // The timer's own task has nobody to hand a failure to: it is contained here.
      stopTimer = env.afterFunc(kHoldLimit, [this, timerEnv] {
        try {
          watchdog(timerEnv);
        } catch (...) {
          logUpgradeBlockPanic(timerEnv.logf, "watchdog", base::CurrentExceptionText());
        }
      });
    }
  }

  if (plan.WriteIntent) {
    base::Error err = env.writeIntent ? env.writeIntent() : base::New("no way to write it");
    if (err) {
      logLine(env, base::Sprintf("[upgrade-block] WARNING: could not write the Always intent (%v) -- the new "
                                 "service will not arm at start",
                                 err));
    } else {
      wroteIntent = true;
      logLine(env, "[upgrade-block] wrote the Always intent for the new service");
    }
  }
  // Tells only whether a block is held: the intent may have been written even when adding the
  // block failed.
  return static_cast<bool>(closeBlock);
}

void UpgradeBlockHold::ReleaseAfterHealthy(const UpgradeBlockEnv& env) {
  bool holding = false;
  bool wrote = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    holding = static_cast<bool>(closeBlock);
    wrote = wroteIntent;
  }
  if (!holding) return;

  // With the Always intent written the new service arms at its start; Setup's block
  // stays until that shows, so there is no gap between the two.
  if (wrote && env.daemonBlockInForce) {
    base::Duration waited{0};
    bool shown = env.daemonBlockInForce();
    // The limit counts the poll intervals, not the time the checks take, so the loop ends even
    // without env.sleep. A wait of four polls gives at most five checks, the one above included.
    while (!shown && waited < kDaemonBlockWait) {
      if (env.sleep) env.sleep(kDaemonBlockPoll);
      waited += kDaemonBlockPoll;
      shown = env.daemonBlockInForce();
    }
    if (shown) {
      logLine(env, "[upgrade-block] the new service's own block is in force");
    } else {
      logLine(env,
              base::Sprintf("[upgrade-block] WARNING: the new service's own block did not show within %s "
                            "-- releasing Setup's block anyway (it must not outlive the swap)",
                            kDaemonBlockWait));
    }
  }
  // The intent stays for the new service to read. If the watchdog released the block during the
  // wait, this call finds nothing left to close.
  release(env, false);
}

void UpgradeBlockHold::Extend(const UpgradeBlockEnv& env) {
  CloseFunc old;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!closeBlock || !stopTimer || !env.afterFunc) return;
    // An empty stopTimer marks the swap as under way, so a second Extend returns early. The old
    // timer is stopped without the lock, so a watchdog already firing can get through release.
    old = std::exchange(stopTimer, nullptr);
  }
  old();
  UpgradeBlockEnv timerEnv = env;
  CloseFunc fresh = env.afterFunc(kHoldLimit, [this, timerEnv] {
    try {
      watchdog(timerEnv);
    } catch (...) {
      logUpgradeBlockPanic(timerEnv.logf, "watchdog", base::CurrentExceptionText());
    }
  });
  {
    std::lock_guard<std::mutex> lk(mu);
    // Released meanwhile: the new timer has nothing to guard.
    if (closeBlock && !stopTimer) fresh = std::exchange(stopTimer, std::move(fresh));
  }
  if (fresh) fresh();
}

void UpgradeBlockHold::watchdog(const UpgradeBlockEnv& env) {
  logLine(env,
          base::Sprintf("[upgrade-block] WARNING: the hold reached its %s limit -- releasing", kHoldLimit));
  release(env, false);
}

void UpgradeBlockHold::release(const UpgradeBlockEnv& env, bool removeIntent) {
  CloseFunc block;
  CloseFunc timer;
  bool wrote = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Both operations are taken out under the lock and run after it, so when the watchdog and
    // ReleaseAfterHealthy meet here, one gets the block and the other gets null.
    block = std::exchange(closeBlock, nullptr);
    timer = std::exchange(stopTimer, nullptr);
    wrote = wroteIntent;
    // A release that keeps the intent leaves wroteIntent set, so a later one with removeIntent
    // still removes it, once.
    if (removeIntent) wroteIntent = false;
  }
  if (timer) timer();
  if (block) {
    block();
    logLine(env, "[upgrade-block] Setup's own block is released");
  }
  if (removeIntent && wrote && env.removeIntent) env.removeIntent();
}

void logUpgradeBlockPanic(const base::LogFunc& log, std::string_view where, std::string_view what) {
  if (log)
    log(base::Sprintf("[upgrade-block] internal error in %s (ignored, the swap goes on): %v", where, what));
}

UpgradeBlockHold& processHold() {
  static UpgradeBlockHold* hold = new UpgradeBlockHold();  // never destroyed: see the header
  return *hold;
}

}  // namespace killswitch
