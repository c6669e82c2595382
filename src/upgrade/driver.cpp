/*
 * Replaces an install directory with a staged tree and enters its changes in a journal, whose undo
 * brings back the old files and the old service. SwapIn brings the staging onto the right volume,
 * records the upgrade, stops the service, parks the old tree and promotes the new one.
 * NewServiceChange supplies a further step, to be entered after SwapIn, whose undo stops the new
 * service before the files go back. RecoverInterruptedUpgrade does the restoring from the record
 * on disk when a run ended before its undo or commit. The fields hadService_ and parked_ carry
 * what SwapIn found to the later undo.
 */
#include "upgrade/driver.h"

#include <random>

#include "base/casefold.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "journal/fschange.h"
#include "processes/holders.h"
#include "syspaths/knownfolders.h"
#include "upgrade/record.h"
#include "upgrade/rollback.h"

namespace upgrade {

using namespace std::chrono_literals;

namespace {

// A service that ignores its stop can cost about 25 seconds of polling: 15 after the request and
// 10 more after the forced kill. The log line in stopServiceForSwap spells out 15s, so it has to
// change together with kStopWait.
constexpr base::Duration kStopWait = 15s;
constexpr base::Duration kKillWait = 10s;

}  // namespace

const base::Error ErrPreviousServiceDown = base::New("upgrade: the previous service did not reach RUNNING");

namespace {

// The old service stopped for the swap; the undo starts it again once the files are back.
class stopServiceChange : public journal::Change {
 public:
  // The change keeps a reference to the Driver, so the Driver must outlive the journal that holds
  // it.
  stopServiceChange(Driver& d, std::string name, std::string install, bool recovery,
                    servicectl::PreparedStop prepared)
      : d_(d),
        name_(std::move(name)),
        install_(std::move(install)),
        recovery_(recovery),
        prepared_(std::move(prepared)) {}
  std::string Describe() const override { return base::Sprintf("stop service %q", name_); }

 protected:
  // stopServiceForSwap moves the query out of prepared_, so the prepared programs serve a single
  // Apply.
  base::Error Apply() override { return d_.stopServiceForSwap(name_, install_, recovery_, &prepared_); }
  base::Error Revert() override { return d_.startPreviousService(name_, install_, recovery_); }

 private:
  Driver& d_;
  std::string name_;
  std::string install_;
  bool recovery_;
  servicectl::PreparedStop prepared_;
};

}  // namespace

Undone ReadUndo(const journal::UndoReport& report, bool swapped) {
  Undone u;
  u.swapped = swapped;
  std::vector<base::Error> failed;
  for (const journal::Step& step : report.steps) {
    const journal::Change* c = step.change.get();
    // The stop step counts by being in the report, whatever its own error says, and that error
    // stays out of restoreErr. A report with a failed park undo and a failed service start gives
    // stopped = true and a restoreErr with the park's error alone.
    if (dynamic_cast<const stopServiceChange*>(c)) u.stopped = true;
    const bool files = dynamic_cast<const ParkChange*>(c) || dynamic_cast<const PromoteChange*>(c) ||
                       dynamic_cast<const journal::RenameChange*>(c);
    if (files && step.err) failed.push_back(step.err);
  }
  u.restoreErr = base::Join(std::move(failed));
  return u;
}

// The service control is built from d_, not from the parameter, which has been moved from; d_ must
// therefore be declared before sc_ in the class.
Driver::Driver(Deps deps) : d_(std::move(deps)), sc_(d_.service) {}

void Driver::logf(const std::string& line) const {
  if (d_.log) d_.log(line);
}

Env Driver::env() const {
  Env e;
  e.FS = std::make_shared<OSFS>(d_.fs);
  e.Logf = d_.log;
  e.Clock = d_.clock;
  e.Holders = d_.holders;
  e.Kill = d_.kill;
  return e;
}

bool Driver::hasServiceExe(const std::string& install) {
  // A failed Stat counts as no service program, and so does a directory that bears its name.
  auto st = d_.fs->Stat(base::winpath::Join(install, servicectl::kServiceExe));
  return st && !st->IsDir();
}

bool Driver::isDir(const std::string& path) {
  auto st = d_.fs->Stat(path);
  return st && st->IsDir();
}

bool Driver::hasRecoveryActions(const std::string& name) {
  auto qf = sc_.RunTool(base::Context::Background(), servicectl::kScTool, {"qfailure", name},
                        servicectl::Output::Stdout);
  // The answer rests on the printed text alone: RESTART in any letter case means there are restart
  // actions to clear and later re-arm. The run's error is not consulted, so output without that
  // word reads as no.
  return base::UpperASCII(qf.output).find("RESTART") != std::string::npos;
}

base::Error Driver::SwapIn(journal::Journal& j, const std::string& stagingIn, std::string* previous) {
  // Cleared at once so that a failed run or a fresh install leaves it empty. On an error SwapIn
  // returns without undoing anything itself; the changes made so far stay in the journal for the
  // caller to undo.
  if (previous) previous->clear();
  auto installR = d_.installDir();
  if (!installR) return base::Errorf("apply-update: resolve install dir: %w", installR.error());
  const std::string install = *installR;
  const std::string name = d_.serviceName();
  // The two facts are separate: a folder without the service program gives upgrade = true and
  // hadService = false, so it is parked like an old install but no service is stopped.
  const bool upgrade = isDir(install);
  const bool hadService = hasServiceExe(install);
  hadService_ = hadService;
  // The stop and its first query are made ready while the service still runs, their
  // program starts paid before the downtime; whichever is not needed ends unrun.
  servicectl::PreparedStop preparedStop;
  if (hadService) preparedStop = sc_.PrepareStop(name);
  // Asked before the stop: a program start less while the service is down.
  const bool recovery = hadService && hasRecoveryActions(name);

  // Done while the old service still runs, because a copy between volumes can be long and would
  // otherwise add to the downtime. The later move into place needs both folders on one volume.
  auto staging = ensureSameVolumeStaging(j, stagingIn, install);
  if (!staging) return base::Errorf("apply-update: ensure same-volume staging: %w", staging.error());

  const Env e = env();
  const std::string old = upgrade ? FreeParkingName(e, install + ".old") : std::string();
  // The record comes first: whatever happens from here, the next run finds out how far
  // this one got; its undo (the record removed) runs last, after the service is back.
  const Record begun{Phase::Begun, old, hadService, recovery};
  if (upgrade) {
    // The first lambda may refer to locals because it runs inside j.Do; the undo can run after
    // SwapIn has returned, so it holds its own copies of fs and install.
    if (base::Error err = j.Do(std::make_unique<journal::FuncChange>(
            "record the upgrade as begun", [&] { return WriteRecord(*d_.fs, install, begun); },
            [fs = d_.fs, install] { return RemoveRecord(*fs, install); })))
      return base::Errorf("apply-update: %w", err);
  }

  auto ks = d_.killSwitch;
  // Raised before the service stops, so an undo in reverse order starts the old service before it
  // releases the block. A missing hook counts as success and does not hold up the upgrade. The
  // undo calls release with false, the last callback with true.
  j.Do(std::make_unique<journal::FuncChange>(
           "Setup's kill-switch block",
           [this, ks, install] {
             if (ks.begin) {
               ks.begin(install);
             } else {
               logf("[upgrade-block] no kill-switch block available (nothing raised)");
             }
             return base::Error::success();
           },
           [this, ks] {
             if (ks.release) {
               ks.release(false);
             } else {
               logf("[upgrade-block] no kill-switch block available (nothing released)");
             }
             return base::Error::success();
           },
           journal::Kind::Required,
           [ks] {
             if (ks.release) ks.release(true);
           }))
      .ignore();

  if (hadService) {
    logf(base::Sprintf("[apply-update] stopping service %q", name));
    if (base::Error err = j.Do(
            std::make_unique<stopServiceChange>(*this, name, install, recovery, std::move(preparedStop))))
      return base::Errorf("apply-update: %w", err);
  }
  // Extended here and again after the park, since the stop and the park can each take a while.
  if (ks.extend) ks.extend();
  if (!upgrade) {
    logf(base::Sprintf("[apply-update] fresh install: promoting %s → %s", *staging, install));
    if (base::Error err = j.Do(std::make_unique<journal::RenameChange>(*d_.fs, *staging, install)))
      return base::Errorf("apply-update: promote staging (fresh): %w", err);
    logf(base::Sprintf("[apply-update] swap complete: %s updated from %s", install, *staging));
    return base::Error::success();
  }

  logf(base::Sprintf("[apply-update] terminating UI processes under %s", install));
  // Comes after the service stop and before the park, because programs still running from the
  // folder can keep its files from being moved. This step has no undo.
  terminateRunningApp(install);
  auto park = std::make_unique<ParkChange>(e, install, old, true);
  // Taken before park is moved into the journal, because the pointer is empty afterwards.
  // PromoteChange gets the same state object.
  std::shared_ptr<ParkState> state = park->state();
  if (base::Error err = j.Do(std::move(park))) return err;
  if (ks.extend) ks.extend();
  // Must be written once the park is complete and before the first new file is placed. Recovery
  // takes Begun to mean a park that may be partial and merges entry by entry, but takes Swapped to
  // mean that the whole install folder is new and moves it aside. Written earlier, a kill in
  // mid-park would make recovery set aside old files that had not been parked yet.
  Record swapped = begun;
  swapped.phase = Phase::Swapped;
  if (base::Error err = j.Do(std::make_unique<journal::FuncChange>(
          "record the upgrade as swapped", [&] { return WriteRecord(*d_.fs, install, swapped); },
          [fs = d_.fs, install, begun] { return WriteRecord(*fs, install, begun); })))
    return base::Errorf("apply-update: %w", err);
  if (base::Error err = j.Do(std::make_unique<PromoteChange>(e, *staging, install, old, state, true)))
    return err;
  if (previous) *previous = old;
  parked_ = old;
  logf(base::Sprintf("[apply-update] swap complete: %s updated from %s", install, *staging));
  return base::Error::success();
}

// Has no apply function, since the service is registered elsewhere; the change exists for its
// undo. It captures this and reads hadService_ and parked_ when the undo runs, so the Driver must
// still be alive then.
std::unique_ptr<journal::Change> Driver::NewServiceChange() {
  return std::make_unique<journal::FuncChange>("the new service", nullptr, [this]() -> base::Error {
    auto install = d_.installDir();
    if (!install) return install.error();
    const std::string name = d_.serviceName();
    if (!parked_.empty()) {
      logf(base::Sprintf("[apply-update] rolling back: restoring the previous install from %s", parked_));
    } else {
      logf(base::Sprintf("[apply-update] rolling back: removing the new service %q", name));
    }
    // The restart actions are asked for again because the new service may have set its own. If the
    // stop fails, the error goes back before any process is ended or any registration removed.
    if (base::Error err =
            stopServiceForSwap(name, *install, hasServiceExe(*install) && hasRecoveryActions(name)))
      return err;
    terminateRunningApp(*install);
    // A fresh install had no service before: its registration goes too (its own verb,
    // else the service manager).
    if (!hadService_) {
      // The verb needs the new program on disk, so it has to run before the undo of the swap takes
      // those files away. Its failure is just logged; the undo fails if the delete through sc.exe
      // fails too.
      if (base::Error err =
              sc_.RunServiceVerb(base::winpath::Join(*install, servicectl::kServiceExe), "uninstall")) {
        logf(base::Sprintf("[apply-update] warning: the new service's uninstall: %v -- deleting it", err));
        if (base::Error derr = sc_.RunTool(base::Context::Background(), servicectl::kScTool, {"delete", name},
                                           servicectl::Output::Log)
                                   .err)
          return base::Errorf("delete service %q: %w", name, derr);
      }
    }
    return base::Error::success();
  });
}

base::Error Driver::stopServiceForSwap(const std::string& name, const std::string& install, bool recovery,
                                       servicectl::PreparedStop* prepared) {
  // Without a service program in the folder there is nothing to stop, and that counts as success.
  if (!hasServiceExe(install)) return {};
  auto ctx = base::Context::Background();
  // Cleared before the stop, or the service manager could start the service again while its files
  // are being moved.
  if (recovery) sc_.ClearRecoveryActions(name);
  // The stop's own answer is taken where it already says STOPPED: one program start
  // less while the service is down.
  const bool stoppedAtOnce = sc_.StopService(name, prepared);
  // Uses up the prepared query if there is one; the same query object then serves both waits.
  const auto query = sc_.ScQuery(prepared ? std::move(prepared->query) : nullptr);
  bool stopped = stoppedAtOnce || sc_.WaitServiceStopped(query, name, kStopWait, servicectl::kPollInterval);
  // For a service with restart actions STOPPED is not enough: SettleAfterCrash has to agree as
  // well, otherwise the code goes on to the forced kill.
  if (stopped && (!recovery || sc_.SettleAfterCrash(name))) return {};

  logf(base::Sprintf("[apply-update] service %q did not stop within 15s — escalating to force-kill by PID",
                     name));
  // Repeated whatever recovery says, because a forced kill looks like a crash to the service
  // manager and would set off any restart action still in place.
  sc_.ClearRecoveryActions(name);
  auto pid = sc_.GetSwapServicePID(name);
  // Zero is no usable process number: a stopped service has none, so it is treated like a failed
  // lookup.
  if (pid && *pid != 0) {
    if (sc_.VerifyPIDIsKestrovad(*pid)) {
      auto out = sc_.RunTool(ctx, servicectl::kTaskkillTool, {"/F", "/PID", std::to_string(*pid)},
                             servicectl::Output::Combined);
      // Taskkill's "not found" means that the process ended by itself between the check and the
      // kill, so it is not reported as a failure. Finding that text needs the combined output.
      if (out.err && out.output.find("not found") == std::string::npos) {
        logf(base::Sprintf("[apply-update] warning: force-kill PID %d for service %q: %v (output: %s)", *pid,
                           name, out.err, base::TrimSpace(out.output)));
      } else {
        logf(base::Sprintf("[apply-update] force-killed service %q process (PID %d)", name, *pid));
      }
    } else {
      logf(base::Sprintf(
          "[apply-update] warning: PID %d for service %q no longer matches kestrovad.exe (PID reuse guard) — "
          "skipping force-kill",
          *pid, name));
    }
  } else {
    logf(base::Sprintf("[apply-update] warning: could not resolve PID for service %q — cannot force-kill",
                       name));
  }
  // This wait decides the result on each path above, even when no kill was made, since the service
  // may have stopped in the meantime.
  if (sc_.WaitServiceStopped(query, name, kKillWait, servicectl::kPollInterval)) return {};
  // A stop that failed leaves the service as it was, recovery actions included.
  if (recovery) sc_.RearmRecoveryActions(name);
  return base::Errorf(
      "service %q still running after stop + force-kill escalation — refusing to swap the install directory "
      "out "
      "from under it",
      name);
}

base::Error Driver::startPreviousService(const std::string& name, const std::string& install, bool recovery) {
  sc_.StartNamedService(name);
  // Up to two rounds of start and poll, with a new registration between them in case the old one
  // is gone or damaged. A failed registration is logged, not returned; the second poll decides.
  bool running = sc_.PollServiceRunning(name, kRestoredRunningWait);
  if (!running) {
    logf(kReRegistering);
    if (base::Error rr =
            sc_.RunServiceVerb(base::winpath::Join(install, servicectl::kServiceExe), "install")) {
      logf(base::Sprintf("[install] re-registering the restored service failed: %v", rr));
    }
    sc_.StartNamedService(name);
    running = sc_.PollServiceRunning(name, kRestoredRunningWait);
  }
  // Re-arming is the undo of the clearing before the stop, whether or not it runs now:
  // a service that comes up later must restart itself after a crash again.
  if (recovery) sc_.RearmRecoveryActions(name);
  if (!running) {
    logf(kNotRunning);
    return ErrPreviousServiceDown;
  }
  return base::Error::success();
}

bool Driver::sameVolume(const std::string& a, const std::string& b) const {
  auto vol = [this](const std::string& p) {
    // Without a volumeOf hook the volume is read from the path text, so C:\Staging and c:\Apps
    // match, while D:\Staging and C:\Apps do not.
    return d_.volumeOf ? d_.volumeOf(p) : base::winpath::VolumeName(p);
  };
  return base::winpath::EqualFoldASCII(vol(a), vol(b));
}

base::Result<std::string> Driver::ensureSameVolumeStaging(journal::Journal& j, const std::string& staging,
                                                          const std::string& install) {
  if (sameVolume(staging, install)) return staging;
  logf(
      base::Sprintf("[apply-update] staging %q is on a different volume from install dir %q — copying to "
                    "same-volume scratch",
                    staging, install));
  const std::string parent = base::winpath::Dir(install);
  std::string scratch;
  base::Error mkErr;
  // Only the unique name is wanted: the directory is created to claim it and removed
  // again, so the first directory the copy creates is the scratch root itself.
  for (int i = 0; i < 100; i++) {
    // The scratch folder sits beside the install directory so that the promotion can be a plain
    // move. A name already in use leads to a new suffix, up to 100 tries; any other error ends the
    // loop at once.
    scratch = base::winpath::Join(parent, std::string(kScratchPrefix) + d_.randomSuffix());
    mkErr = d_.fs->Mkdir(scratch);
    if (!mkErr || !base::Is(mkErr, base::ErrExist)) break;
  }
  if (mkErr) return base::Errorf("create same-volume staging dir in %q: %w", parent, mkErr);
  (void)d_.fs->Remove(scratch);
  if (base::Error err = j.Do(std::make_unique<journal::TreeChange>(
          *d_.fs, scratch, "same-volume staging copy", [&] { return copyTree(staging, scratch); }, true))) {
    return base::Errorf("copy staging to same-volume scratch %q: %w", scratch, err);
  }
  logf(base::Sprintf("[apply-update] staging copied to same-volume scratch: %s", scratch));
  return scratch;
}

// Creates to with its missing parents, then copies from's entries into it; links are
// neither followed nor copied.
base::Error Driver::copyTree(const std::string& from, const std::string& to) {
  auto info = d_.fs->Lstat(from);
  if (!info) return info.error();
  // Lstat reports on a link itself, not its target. Entries that are neither plain folders nor
  // regular files are skipped with success, so a link in the staging does not fail the copy.
  if (!info->IsDir() || info->IsReparse()) {
    if (info->IsRegular()) return copyFileAtPath(from, to);
    return {};
  }
  // MkdirAll: create each missing ancestor, the deepest last.
  std::vector<std::string> missing;
  // Climbs until a folder exists. For C:\a\b\c with C:\a present, the list is C:\a\b\c, C:\a\b,
  // and creation runs through it backwards. A root is its own parent, which ends the climb even if
  // its Stat fails.
  for (std::string p = to; !p.empty(); p = base::winpath::Dir(p)) {
    auto st = d_.fs->Stat(p);
    if (st) break;
    missing.push_back(p);
    if (base::winpath::Dir(p) == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto err = d_.fs->Mkdir(*it); err && !base::Is(err, base::ErrExist)) return err;
  }
  auto entries = d_.fs->ReadDir(from);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (auto err = copyTree(base::winpath::Join(from, e.name), base::winpath::Join(to, e.name))) return err;
  }
  return {};
}

base::Error Driver::copyFileAtPath(const std::string& src, const std::string& dst) {
  auto in = d_.fs->Open(src);
  if (!in) return in.error();
  auto out = d_.fs->Create(dst, host::CreateMode::Truncate);
  if (!out) return out.error();
  // Copies in pieces of up to 64 KiB, so memory use does not grow with the file; a read of zero
  // bytes marks the end.
  char buf[64 * 1024];
  for (;;) {
    auto n = (*in)->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    auto w = (*out)->Write(std::string_view(buf, *n));
    if (!w) return w.error();
  }
  (void)(*in)->Close();
  (void)(*out)->Close();
  return {};
}

void Driver::terminateRunningApp(const std::string& dir) {
  processes::Terminator t;
  t.processes = d_.processes;
  // Taskkill goes by program name here; EndProcessesUnder decides which names to pass. No result
  // comes back, so callers carry on either way.
  t.killByName = [this](const std::string& exe) {
    sc_.RunTool(base::Context::Background(), servicectl::kTaskkillTool, {"/F", "/IM", exe},
                servicectl::Output::Log);
  };
  t.clock = d_.clock;
  t.log = d_.log;
  processes::EndProcessesUnder(dir, t);
}

base::Error Driver::restoreParked(const std::string& install, const std::string& parked, bool merge) {
  const std::string failed = install + ".failed";
  auto exists = [&](const std::string& p) { return d_.fs->Lstat(p).ok(); };
  if (!exists(install)) {
    if (base::Error err = d_.fs->Rename(parked, install))
      return base::Errorf("install: could not restore the previous install from %q: %w", parked, err);
    return base::Error::success();
  }
  // Clears the remains of an earlier attempt so the name is free. The result is ignored because a
  // folder that stays in the way shows up as an error in the renames below.
  if (exists(failed)) d_.fs->RemoveAll(failed).ignore();
  if (!merge) {
    if (base::Error err = d_.fs->Rename(install, failed)) {
      return base::Errorf("install: could not move aside %q to restore the previous install: %w", install,
                          err);
    }
    // If this second rename fails, the parked tree is untouched and the install path is free, so a
    // repeated call takes the short branch at the top.
    if (base::Error err = d_.fs->Rename(parked, install))
      return base::Errorf("install: could not restore the previous install from %q: %w", parked, err);
    return base::Error::success();
  }
  // An entry-by-entry park that was cut short: what is still in the install directory
  // was never moved and stays; every parked entry goes back, and a new entry that took
  // one's place (placed before the kill) moves aside first.
  auto names = d_.fs->ReadDir(parked);
  if (!names) return base::Errorf("install: read %q: %w", parked, names.error());
  for (const auto& e : *names) {
    const std::string from = base::winpath::Join(parked, e.name);
    const std::string to = base::winpath::Join(install, e.name);
    // Say install holds a new ui.exe and an unmoved b.dll, and parked holds the old ui.exe: the
    // new ui.exe goes to .failed, the old one returns, and b.dll stays. Restored entries have left
    // parked, so a repeat after a failure handles just the rest.
    if (exists(to)) {
      if (!exists(failed)) {
        if (base::Error err = d_.fs->Mkdir(failed))
          return base::Errorf("install: create %q: %w", failed, err);
      }
      if (base::Error err = d_.fs->Rename(to, base::winpath::Join(failed, e.name)))
        return base::Errorf("install: could not move aside %q: %w", to, err);
    }
    if (base::Error err = d_.fs->Rename(from, to))
      return base::Errorf("install: could not restore %q from %q: %w", to, from, err);
  }
  if (base::Error err = d_.fs->Remove(parked))
    logf(base::Sprintf("[install] warning: could not remove the emptied %s: %v", parked, err));
  return base::Error::success();
}

// The newest parked previous install that holds a service program: the numbered names
// (the highest number is the newest) before the plain one.
static std::string newestParked(host::FileSystem& fs, const std::string& install) {
  auto holdsService = [&](const std::string& dir) {
    auto d = fs.Lstat(dir);
    if (!d || !d->IsDir() || d->IsReparse()) return false;
    auto st = fs.Lstat(base::winpath::Join(dir, servicectl::kServiceExe));
    return st && st->IsRegular();
  };
  // With .old, .old-2 and .old-3 present and no service program in .old-3, the answer is .old-2.
  // An empty string means that no candidate qualified.
  for (int i = 99; i >= 1; --i) {
    std::string p = base::Sprintf("%s.old-%d", install, i);
    if (holdsService(p)) return p;
  }
  if (holdsService(install + ".old")) return install + ".old";
  return "";
}

base::Error Driver::RecoverInterruptedUpgrade() {
  auto installR = d_.installDir();
  if (!installR) return base::Errorf("install: resolve install dir: %w", installR.error());
  const std::string install = *installR;
  const std::string name = d_.serviceName();
  const std::string failed = install + ".failed";

  auto read = ReadRecord(*d_.fs, install);
  std::optional<Record> r;
  if (read) {
    r = *read;
  } else {
    logf(base::Sprintf("[install] warning: %v -- going by the folders instead", read.error()));
  }
  // Removes the record last, and the paths that succeed end here. An error returned earlier leaves
  // the record in place, so the next run tries again. A .failed folder that cannot be deleted
  // costs a warning, but a record that stays is an error, since it would set off another recovery.
  auto tidy = [&]() -> base::Error {
    if (d_.fs->Lstat(failed).ok()) {
      logf(base::Sprintf("[install] removing leftover %s", failed));
      if (base::Error err = d_.fs->RemoveAll(failed))
        logf(base::Sprintf("[install] warning: could not remove %s: %v", failed, err));
    }
    if (base::Error err = RemoveRecord(*d_.fs, install))
      return base::Errorf("install: remove the upgrade record: %w", err);
    return base::Error::success();
  };

  if (r && r->phase == Phase::Committed) {
    // A committed upgrade keeps the new install; what remains is to delete the old tree, and
    // failing at that does not block the run.
    if (!r->parked.empty() && d_.fs->Lstat(r->parked).ok()) {
      logf(base::Sprintf(
          "[install] the last upgrade was committed -- removing the previous install %s it left", r->parked));
      if (base::Error err = d_.fs->RemoveAll(r->parked))
        logf(base::Sprintf("[install] warning: could not remove %s: %v", r->parked, err));
    }
    return tidy();
  }

  std::string parked;
  // These defaults serve the case without a record: newestParked accepts just folders with a
  // service program, so a service is assumed, while nothing is known of restart actions and the
  // install folder is not merged.
  bool hadService = true;
  bool recovery = false;
  bool merge = false;
  if (r) {
    parked = r->parked;
    hadService = r->hadService;
    recovery = r->recoveryActions;
    merge = r->phase == Phase::Begun;
    logf(base::Sprintf(
        "[install] an earlier upgrade was interrupted before it was committed (it had %s) -- rolling back to "
        "the previous install",
        PhaseName(r->phase)));
  } else if (!hasServiceExe(install)) {
    parked = newestParked(*d_.fs, install);
    if (parked.empty()) return tidy();
    logf(
        base::Sprintf("[install] %s has no install but %s holds the previous one (an earlier run was "
                      "interrupted) -- restoring "
                      "it",
                      install, parked));
  } else {
    return tidy();
  }

  // An empty parked name is treated like a missing folder. No files are moved then, but the
  // service is still started below, as after a run that ended between the stop and the park.
  auto parkedInfo = parked.empty() ? base::Result<host::FileInfo>(base::ErrNotExist) : d_.fs->Lstat(parked);
  if (parkedInfo) {
    // A link where the parked tree should be is not ours: restoring through it would put
    // another folder's content in place as the product.
    if (parkedInfo->IsReparse() || !parkedInfo->IsDir())
      return base::Errorf("install: %q is not a parked install (a link or a file) -- refusing to restore it",
                          parked);
    if (hasServiceExe(install)) {
      // The program now in place may be the new one with its own settings, so its restart actions
      // are asked for instead of being read from the record.
      if (base::Error err = stopServiceForSwap(name, install, hasRecoveryActions(name)))
        return base::Errorf("install: finish the interrupted upgrade: %w", err);
    }
    if (isDir(install)) terminateRunningApp(install);
    if (base::Error err = restoreParked(install, parked, merge)) return err;
    logf(base::Sprintf("[install] the previous install is back at %s", install));
  }
  if (hadService && hasServiceExe(install) && !sc_.IsServiceRunning(name)) {
    // A failed start is just a warning because the files are already back. The call re-arms the
    // restart actions itself; the other branch does so when no start is needed, for instance
    // because the service already runs.
    if (base::Error err = startPreviousService(name, install, recovery)) {
      logf(base::Sprintf("[install] warning: the previous service could not be started again: %v", err));
    }
  } else if (recovery) {
    sc_.RearmRecoveryActions(name);
  }
  return tidy();
}

std::string randomHexSuffix() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
  // Pads to 16 hex digits, so the value 0x2a gives 000000000000002a. The suffix need not be unique
  // by itself: the caller tries another when the folder exists.
  return base::Sprintf("%016x", gen());
}

Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log) {
  // The clock is kept by pointer and by reference, so it must outlive the Deps and any Driver made
  // from them. The killSwitch hooks are not set here; unless the caller fills them in, SwapIn logs
  // that no block is available and carries on.
  Deps d;
  d.installDir = [] { return syspaths::InstallDir(syspaths::KnownProgramFiles); };
  d.serviceName = [] { return servicectl::ServiceName(); };
  d.fs = fs;
  d.service = servicectl::ProductionDeps(fs, clock, log);
  d.clock = &clock;
  d.log = log;
  d.holders = [fs, &clock](const std::string& dir) {
    return processes::RestartManagerHolders(*fs, clock, dir);
  };
  d.kill = processes::TerminateHolder;
  d.processes = processes::SystemProcesses();
  d.volumeOf = SystemVolumeOf;
  d.randomSuffix = randomHexSuffix;
  return d;
}

}  // namespace upgrade
