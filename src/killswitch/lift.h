// Removal of the product service's kill switch from the filtering platform: one
// clean-up pass (strict and transactional, or best effort), its retry schedule, the
// fail-safe lift after an upgrade that left no product service running (which answers
// how many of the service's filters are still in force), the uninstall's clean-up, and
// the removal of the kill switch's two marker files in the state folder.
//
//   int left = killswitch::LiftKillSwitchBlock(killswitch::SystemDeps(fs, clock, release));  // 0: free again
//   killswitch::DisableKillSwitchWFP(killswitch::SystemDeps(fs, clock));                     // uninstall
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"
#include "killswitch/engine.h"
#include "syspaths/installdir.h"

namespace killswitch {

// The outcome of one pass: the number of the service's filters still listed, and an
// error. Both can be set (a strict pass that failed after listing reports the count).
struct PassResult {
  int count = 0;
  base::Error err;
};
using Pass = std::function<PassResult()>;
using SleepFunc = std::function<void(base::Duration)>;

// The service's sublayer and provider, parsed once (mustPlatformGUID) on first use.
const killswitch::Guid& daemonSubLayerKey();
const killswitch::Guid& daemonProviderKey();

// The waits between strict passes: 500 ms, then 1.5 s.
const std::vector<base::Duration>& retryDelays();

// One pass in a plain session of its own: inside one transaction, delete every filter
// of the service's sublayer, then the sublayer and the provider; commit; list again
// and test the sublayer. The strict form aborts on the first delete that fails; the
// best-effort form logs it, goes on and commits what did delete. A delete answering
// FWP_E_FILTER_NOT_FOUND counts as done (the filter went away by itself; the listing
// after the commit is what tells whether anything is left).
PassResult disableKillSwitchWFPPass(killswitch::Procs& procs, bool bestEffort, const base::LogFunc& log);

// Runs pass, and again after each delay while it fails or leaves filters. Filters left
// without an error become "%d kill-switch filter(s) still in force after %d pass(es)".
PassResult retryWFPCleanup(const Pass& pass, const std::vector<base::Duration>& delays,
                           const SleepFunc& sleep);

// The strict passes with retries, then, unless they left nothing, one best-effort
// pass. Each pass is contained (an exception becomes "WFP cleanup pass panicked: %v").
// Answers the filters still in force; a state that could not be read counts as 1.
int liftWFPBlock(const Pass& strict, const Pass& bestEffort, const std::vector<base::Duration>& delays,
                 const SleepFunc& sleep);

// What the lift, the uninstall clean-up and the marker removals work with.
struct Deps {
  killswitch::Procs* procs = nullptr;
  base::Clock* clock = nullptr;  // its Sleep waits between passes
  base::LogFunc log;
  syspaths::PathSource programData;  // ProgramData (the state folder is Kestrova\state in it)
  std::shared_ptr<host::FileSystem> fs;
  // Ends Setup's own upgrade block (called with false: a failure path, which also
  // removes the Always intent this run wrote). Only the lift calls it; empty: nothing.
  std::function<void(bool healthy)> releaseUpgradeBlock;
};
// The running system over the machine's file system and clock: fwpuclnt.dll, the
// process log, the known ProgramData folder.
Deps SystemDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock,
                std::function<void(bool healthy)> releaseUpgradeBlock = {});

// The fail-safe after a failed upgrade: release Setup's own block, lift the service's
// filters, log the outcome, remove the hold marker. Answers the number of the
// service's filters still in force (0: the internet is free again; when the state
// could not be read, at least 1). Never throws for a failure of the engine.
int LiftKillSwitchBlock(const Deps& deps);

// The uninstall's clean-up: strict passes with retries, else one best-effort pass,
// logged; then the intent file and the hold marker are removed in every case.
void DisableKillSwitchWFP(const Deps& deps);

// Remove killswitch-hold.json / killswitch-intent.json from <ProgramData>\Kestrova\state.
// A missing file is fine and logs nothing; other outcomes are logged.
void RemoveKillSwitchHoldMarker(const Deps& deps);
void RemoveKillSwitchIntent(const Deps& deps);
void removeKSHoldMarkerUnder(host::FileSystem& fs, const base::LogFunc& log, const std::string& programData);
void removeKSIntentUnder(host::FileSystem& fs, const base::LogFunc& log, const std::string& programData);

}  // namespace killswitch
