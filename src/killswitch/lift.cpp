// The clean-up passes, their retries, the fail-safe lift and the marker removals.
#include "killswitch/lift.h"

#include <exception>
#include <utility>

#include "base/contain.h"
#include "base/fmt.h"
#include "base/scope.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "securefolders/folderhold.h"
#include "syspaths/knownfolders.h"

namespace killswitch {

namespace {

using namespace std::chrono_literals;

// Takes the service's filters, sublayer and provider out of the filtering platform and deletes the
// two marker files. disableKillSwitchWFPPass does one sweep, retryWFPCleanup repeats the strict
// form, and a single best-effort sweep follows only when the strict ones left something or failed.
// The fail-safe lift turns the result into a number for its caller, while the uninstall only logs
// it. The passes hold the Deps they were built from by reference, so that object has to outlive
// them.
void logLine(const base::LogFunc& log, const std::string& line) {
  if (log) log(line);
}

// A pass whose exception becomes its error, so that the lift always reaches its answer.
Pass contained(const Pass& pass) {
  // Holds pass by reference, so the wrapper must not outlive it; liftWFPBlock uses each wrapper up
  // while its own parameters still live. A throw becomes count 0 with an error, which
  // retryWFPCleanup treats as one more failed pass to repeat.
  return [&pass]() -> PassResult {
    try {
      return pass();
    } catch (...) {
      return {0, base::Errorf("WFP cleanup pass panicked: %v", base::CurrentExceptionText())};
    }
  };
}

Pass strictPass(const Deps& deps) {
  return [&deps] { return disableKillSwitchWFPPass(*deps.procs, false, deps.log); };
}

Pass bestEffortPass(const Deps& deps) {
  return [&deps] { return disableKillSwitchWFPPass(*deps.procs, true, deps.log); };
}

SleepFunc sleepOf(const Deps& deps) {
  return [&deps](base::Duration d) { deps.clock->Sleep(d); };
}

// what is "hold marker" or "intent": the log lines name the file that way.
void removeMarkerUnder(host::FileSystem& fs, const base::LogFunc& log, const std::string& programData,
                       const char* file, const char* what) {
  if (programData.empty()) return;
  std::string path = base::winpath::Join(programData, "Kestrova", "state", file);
  // Each folder below ProgramData is checked as itself: a standard user who made
  // Kestrova or state before the first install could turn it into a link, and the
  // elevated removal would delete a file of the link's choosing. Held while the file
  // is removed, so neither can be swapped for a link after its check.
  std::unique_ptr<securefolders::FolderHold> holds[2];
  int held = 0;
  // Parent before child: Kestrova is already held when state is looked at, so the second check is
  // made through a folder that stays in place.
  for (const std::string& dir : {base::winpath::Join(programData, "Kestrova"),
                                 base::winpath::Join(programData, "Kestrova", "state")}) {
    auto st = fs.Lstat(dir);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) return;  // nothing below it to remove
      logLine(log, base::Sprintf("[uninstall] kill-switch %s %s: %v", what, path, st.error()));
      return;
    }
    if (st->IsReparse() || !st->IsDir()) {
      logLine(log,
              base::Sprintf("[uninstall] kill-switch %s %s: not removed: %s is a link or not a plain folder",
                            what, path, dir));
      return;
    }
    auto hold = securefolders::HoldFolder(dir);
    if (!hold) {
      logLine(log, base::Sprintf("[uninstall] kill-switch %s %s: not removed: %v", what, path, hold.error()));
      return;
    }
    // Kept in the array outside the loop, so both holds last past the Remove below; a hold local
    // to the loop body would end before the file is touched.
    holds[held++] = std::move(hold).value();
  }
  base::Error err = fs.Remove(path);
  if (!err) {
    logLine(log, base::Sprintf("[uninstall] removed the kill-switch %s %s", what, path));
  } else if (!base::Is(err, base::ErrNotExist)) {
    logLine(log, base::Sprintf("[uninstall] kill-switch %s %s: %v", what, path, err));
  }
}

void removeMarker(const Deps& deps, const char* file, const char* what) {
  auto pd = deps.programData();
  if (!pd) {
    logLine(deps.log,
            base::Sprintf("[uninstall] kill-switch %s: cannot resolve ProgramData: %v", what, pd.error()));
    return;
  }
  removeMarkerUnder(*deps.fs, deps.log, *pd, file, what);
}

}  // namespace

const killswitch::Guid& daemonSubLayerKey() {
  static const killswitch::Guid g = killswitch::mustPlatformGUID(killswitch::kDaemonSubLayerKey);
  return g;
}

const killswitch::Guid& daemonProviderKey() {
  static const killswitch::Guid g = killswitch::mustPlatformGUID(killswitch::kDaemonProviderKey);
  return g;
}

const std::vector<base::Duration>& retryDelays() {
  static const std::vector<base::Duration> delays = {500ms, 1500ms};
  return delays;
}

// What the count means depends on the exit: 0 with an error when nothing could be listed, the
// number listed beforehand when a delete or the commit failed, and the fresh listing after a
// commit that worked. A 0 therefore means "nothing left" only when err is empty.
PassResult disableKillSwitchWFPPass(killswitch::Procs& procs, bool bestEffort, const base::LogFunc& log) {
  const killswitch::Guid& subLayer = daemonSubLayerKey();
  const killswitch::Guid& provider = daemonProviderKey();

  killswitch::FwpmSession0 session{};
  killswitch::Handle h = nullptr;
  uint32_t st = procs.EngineOpen0(&session, &h);
  if (st != 0) return {0, base::Errorf("FwpmEngineOpen0 failed (hr=%d)", killswitch::HR(st))};
  killswitch::Session engine(procs, h);

  st = procs.TransactionBegin0(h, 0);
  if (st != 0) return {0, base::Errorf("FwpmTransactionBegin0 failed (hr=%d)", killswitch::HR(st))};
  // Nothing half-deleted is ever committed: every way out before the commit aborts.
  bool inTransaction = true;
  // Declared after engine, so it runs before engine is destroyed. A failed commit leaves the flag
  // true and comes through here as well.
  base::OnExit abort([&] {
    if (inTransaction) procs.TransactionAbort0(h);
  });

  auto ids = killswitch::FilterIDsInSubLayer(procs, h, subLayer);
  if (!ids) return {0, ids.error()};
  const int listed = static_cast<int>(ids->size());
  int stuck = 0;
  for (uint64_t id : *ids) {
    st = procs.FilterDeleteById0(h, id);
    if (st == 0 || st == killswitch::kErrFilterNotFound) continue;
    // With three filters of which the second refuses, the strict form returns {3, error} and the
    // abort undoes the first delete. Best effort goes on to the third, ends with stuck = 1, logs 2
    // as deleted and commits those two.
    if (!bestEffort) {
      return {listed, base::Errorf("FwpmFilterDeleteById0(%d) failed (hr=%d)", id, killswitch::HR(st))};
    }
    logLine(log,
            base::Sprintf("[uninstall] WFP cleanup: best-effort: filter %d will not delete (hr=%d) — keeping "
                          "the others going",
                          id, killswitch::HR(st)));
    stuck++;
  }
  if (listed > 0)
    logLine(log, base::Sprintf("[uninstall] WFP cleanup: deleting %d kill-switch filter(s)", listed - stuck));

  // Either may be absent, or still in use by a filter that would not delete.
  procs.SubLayerDeleteByKey0(h, subLayer);
  procs.ProviderDeleteByKey0(h, provider);

  st = procs.TransactionCommit0(h);
  if (st != 0) return {listed, base::Errorf("FwpmTransactionCommit0 failed (hr=%d)", killswitch::HR(st))};
  inTransaction = false;

  // The first listing predates the deletes, so the answer comes from a second one. If this one
  // fails, the deletes are already committed, but the caller still gets an error because the
  // result is unknown.
  auto left = killswitch::FilterIDsInSubLayer(procs, h, subLayer);
  if (!left) return {0, base::Errorf("verify after commit: %w", left.error())};
  // Answers 1 with an error, so that neither the retry nor the lift takes the empty listing for
  // success. With filters still listed a surviving sublayer is expected, and the count already
  // tells of it.
  if (left->empty() && killswitch::SubLayerExists(procs, h, subLayer)) {
    return {1,
            base::New("our sublayer still exists after the commit although no filter of ours was listed — a "
                      "filter the listing cannot decode still uses it")};
  }
  return {static_cast<int>(left->size()), base::Error::success()};
}

PassResult retryWFPCleanup(const Pass& pass, const std::vector<base::Duration>& delays,
                           const SleepFunc& sleep) {
  // Runs once even when delays is empty. With the two waits of retryDelays that makes at most
  // three passes and 2 s of sleeping, and only the last pass's result is kept.
  PassResult r = pass();
  size_t next = 0;
  while ((r.err || r.count > 0) && next < delays.size()) {
    sleep(delays[next++]);
    r = pass();
  }
  // Leftovers get an error here, so a caller such as cleanUp can test err alone. A count above 0
  // gets this far only after every delay is used up, which makes delays.size() + 1 the number of
  // passes run.
  if (!r.err && r.count > 0) {
    r.err =
        base::Errorf("%d kill-switch filter(s) still in force after %d pass(es)", r.count, delays.size() + 1);
  }
  return r;
}

int liftWFPBlock(const Pass& strict, const Pass& bestEffort, const std::vector<base::Duration>& delays,
                 const SleepFunc& sleep) {
  PassResult r = retryWFPCleanup(contained(strict), delays, sleep);
  if (!r.err && r.count == 0) return 0;
  PassResult b = contained(bestEffort)();
  // The count goes before the error: {3, error} answers 3, {0, error} answers 1 below, and only
  // {0, no error} answers 0.
  if (b.count > 0) return b.count;
  if (b.err) return 1;  // the state could not be read: counted as still blocked
  return 0;
}

Deps SystemDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock,
                std::function<void(bool healthy)> releaseUpgradeBlock) {
  Deps d;
  d.procs = &killswitch::SystemProcs();
  // Kept as a plain pointer, so the clock must outlive the Deps and whatever is built from it; the
  // file system is shared instead.
  d.clock = &clock;
  d.log = base::LogTo(base::ProcessLog());
  d.programData = syspaths::KnownProgramData;
  d.fs = std::move(fs);
  d.releaseUpgradeBlock = std::move(releaseUpgradeBlock);
  return d;
}

int LiftKillSwitchBlock(const Deps& deps) {
  // Ended before the passes, so that their retries and waits do not keep Setup's own block in
  // place meanwhile.
  if (deps.releaseUpgradeBlock) deps.releaseUpgradeBlock(false);
  int left = liftWFPBlock(strictPass(deps), bestEffortPass(deps), retryDelays(), sleepOf(deps));
  if (left > 0) {
    logLine(deps.log,
            base::Sprintf("[failsafe] kill-switch lift: WARNING: %d of our filter(s) are still in force (or "
                          "the state could not be read) -- the internet may stay blocked until a reboot",
                          left));
  } else {
    logLine(deps.log, "[failsafe] kill-switch lift: the block is lifted, no filter of ours is left");
  }
  // Done for either outcome, also when filters are left. The intent file is not touched here: that
  // belongs to the release callback above.
  RemoveKillSwitchHoldMarker(deps);
  return left;
}

namespace {

// The passes are not contained here, unlike in liftWFPBlock: an exception leaves through
// DisableKillSwitchWFP, which removes the markers and passes it on.
void cleanUp(const Deps& deps) {
  PassResult r = retryWFPCleanup(strictPass(deps), retryDelays(), sleepOf(deps));
  if (!r.err) {
    logLine(deps.log, "[uninstall] WFP cleanup: provider/sublayer removed, no kill-switch filter left");
    return;
  }
  logLine(deps.log,
          base::Sprintf("[uninstall] WFP cleanup: transactional passes failed (%v) — one best-effort pass "
                        "deleting what it can",
                        r.err));
  PassResult b = disableKillSwitchWFPPass(*deps.procs, true, deps.log);
  if (!b.err && b.count == 0) {
    logLine(deps.log, "[uninstall] WFP cleanup: best-effort pass removed everything");
    return;
  }
  // A best-effort pass can finish without an error and still leave filters; giving that case an
  // error lets one warning serve both.
  if (!b.err) {
    b.err = base::Errorf(
        "%d filter(s) of ours still listed after the best-effort pass (the deletes above say why)", b.count);
  }
  logLine(deps.log,
          base::Sprintf("[uninstall] WFP cleanup: WARNING: %v (%d of our filter(s) left) — the kill switch "
                        "may still be blocking traffic until a reboot",
                        b.err, b.count));
}

void removeBothMarkers(const Deps& deps) {
  RemoveKillSwitchIntent(deps);
  RemoveKillSwitchHoldMarker(deps);
}

}  // namespace

void DisableKillSwitchWFP(const Deps& deps) {
  // The markers go whatever the passes did, also when one of them threw (the
  // uninstall's containment then reports it).
  try {
    cleanUp(deps);
  } catch (...) {
    removeBothMarkers(deps);
    throw;
  }
  removeBothMarkers(deps);
}

void RemoveKillSwitchHoldMarker(const Deps& deps) {
  removeMarker(deps, "killswitch-hold.json", "hold marker");
}
void RemoveKillSwitchIntent(const Deps& deps) { removeMarker(deps, "killswitch-intent.json", "intent"); }

void removeKSHoldMarkerUnder(host::FileSystem& fs, const base::LogFunc& log, const std::string& programData) {
  removeMarkerUnder(fs, log, programData, "killswitch-hold.json", "hold marker");
}

void removeKSIntentUnder(host::FileSystem& fs, const base::LogFunc& log, const std::string& programData) {
  removeMarkerUnder(fs, log, programData, "killswitch-intent.json", "intent");
}

}  // namespace killswitch
