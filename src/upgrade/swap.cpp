// The swap engine: rotate the install directory aside and promote the staging directory,
// or move the entries one by one under an exact undo, or name who is in the way.
#include "upgrade/swap.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/casefold.h"
#include "base/clock.h"
#include "base/winpath.h"
#include "upgrade/txn.h"

namespace upgrade {

using namespace std::chrono_literals;

namespace {

// Executables that are the product's own wherever they run from (lower case).
constexpr std::array<std::string_view, 10> kOwnProcessNames = {
    "kestrovad.exe",       "kestrova.exe",           "kestrova helper.exe",
    "kestrova update.exe", "kestrova-uibackend.exe", "sing-box.exe",
    "openvpn.exe",         "openconnect.exe",        "app.exe",
    "wireguardservice.exe"};

template <class... A>
void logf(const Env& env, std::string_view format, const A&... args) {
  env.Logf(base::Sprintf(format, args...));
}

void sleepFor(const Env& env, base::Duration d) { env.Clock->Sleep(d); }

// Any Stat failure counts as "not there": the callers only ask whether a name is free.
bool exists(const Env& env, const std::string& path) {
  auto st = env.FS->Stat(path);
  return st && st->exists;
}

// 250ms doubling up to 4s until the delays add up to at least 30s: eleven delays,
// 31.75s in all, so the rename is tried twelve times.
std::vector<base::Duration> defaultBackoff() {
  std::vector<base::Duration> out;
  base::Duration delay = 250ms;
  base::Duration total{0};
  // The total is tested before each delay is added. The first four delays make 3.75s and six of 4s
  // bring it to 27.75s, still under 30s, so a seventh is added.
  while (total < 30s) {
    out.push_back(delay);
    total += delay;
    delay = std::min<base::Duration>(delay * 2, 4s);
  }
  return out;
}

// The holders still in the way of dir; with kill, the product's own ones are terminated
// (and dropped from the list when that worked).
std::vector<Holder> diagnose(const Env& env, const std::string& dir, bool kill) {
  if (!env.Holders) return {};
  // The scan only helps to explain or clear a block, so a failed one is logged and treated as an
  // empty list instead of stopping the swap.
  auto holders = env.Holders(dir);
  if (!holders) {
    logf(env, "[apply-update] holder scan failed: %v", holders.error());
    return {};
  }
  if (holders->empty()) {
    logf(env,
         "[apply-update] holder scan: the Restart Manager lists no process holding files under %s (it cannot "
         "see a "
         "bare folder handle: File Explorer, a command prompt's current directory, an antivirus scan)",
         dir);
    return {};
  }
  // The list keeps foreign processes, our own ones that could not be ended and, without kill,
  // every holder found.
  std::vector<Holder> kept;
  for (const Holder& h : *holders) {
    bool ours = IsOurs(h, dir);
    logf(env, "[apply-update] holder: %s ours=%v", h, ours);
    if (ours && kill && env.Kill) {
      if (auto err = env.Kill(h)) {
        logf(env, "[apply-update] could not terminate %s: %v", h, err);
      } else {
        logf(env, "[apply-update] terminated our process %s", h);
        continue;
      }
    }
    kept.push_back(h);
  }
  return kept;
}

// Renames the install directory to its parking name, retrying on the back-off schedule;
// after the first failure and half-way through, the product's own holders are ended.
base::Error rotate(const Env& env, const std::string& install, const std::string& old) {
  const std::vector<base::Duration> delays = env.Backoff ? *env.Backoff : defaultBackoff();
  // With n delays there are n + 1 attempts: the last one runs at i == n and has no wait after it.
  const size_t n = delays.size();
  for (size_t i = 0;; ++i) {
    base::Error err = env.FS->Rename(install, old);
    if (!err) {
      if (i > 0) logf(env, "[apply-update] rotate succeeded on attempt %d", i + 1);
      return err;
    }
    // With the default eleven delays this runs after attempts 1 and 6, so the second pass meets
    // holders that survived or appeared in between. With an empty schedule n is 0, and the holders
    // are still ended once before the error is returned, which helps the entry-by-entry moves that
    // follow.
    if (i == 0 || i == n / 2) diagnose(env, install, true);
    if (i >= n) return err;
    logf(env, "[apply-update] rotate attempt %d/%d failed (%v) — retrying in %s", i + 1, n + 1, err,
         delays[i]);
    sleepFor(env, delays[i]);
  }
}

// A failed entry-by-entry step: its own moves taken back, and the error that names who
// holds the folder (with every move that could not be taken back).
base::Error fallbackFailed(const Env& env, const std::string& install, const std::string& old,
                           const base::Error& rotateErr, base::Error err, Txn& t) {
  // The moves are taken back before the holders are listed, so the scan looks at the install
  // directory with its entries back in place, as far as the undo worked. Only the moves recorded
  // in t are undone here; after a failed promote, the parked entries are returned by
  // ParkChange::Revert.
  logf(env, "[apply-update] entry-by-entry swap failed: %v — restoring the previous install", err);
  std::vector<std::string> failed = t.rollback();
  if (!failed.empty()) {
    std::string steps;
    for (const std::string& f : failed) steps += (steps.empty() ? "" : ", ") + f;
    err = base::Errorf("%w (ROLLBACK INCOMPLETE, previous files may be under %s: %s)", err,
                       old.empty() ? install : old, steps);
  } else {
    logf(env, "[apply-update] previous install restored exactly");
  }
  // Nothing is terminated here, because no further attempt follows; the list only goes into the
  // error.
  std::vector<Holder> holders = diagnose(env, install, false);
  return base::Make<BlockedError>(install, std::move(holders),
                                  base::Errorf("%v; entry-by-entry fallback: %w", rotateErr, err));
}

}  // namespace

std::string FreeParkingName(const Env& env, const std::string& old) {
  if (!exists(env, old)) return old;
  logf(env, "[apply-update] removing stale %s", old);
  if (auto err = env.FS->RemoveAll(old))
    logf(env, "[apply-update] warning: could not remove stale .old dir: %v", err);
  // The name is tested again rather than trusting the removal result, since a directory that is
  // still there would make the rename fail. If C:\App.old stays, the loop tries C:\App.old-1, then
  // C:\App.old-2, and so on.
  if (!exists(env, old)) return old;
  for (int i = 1; i <= 99; ++i) {
    std::string name = base::Sprintf("%s-%d", old, i);
    if (!exists(env, name)) {
      logf(env, "[apply-update] stale %s is still there — parking the previous install at %s", old, name);
      return name;
    }
  }
  // The rotation then fails on the existing directory and the fallback cannot create it.
  return old;
}

// After a successful park exactly one form is set: whole is true, or rotateErr and movedAside are
// filled in. PromoteChange::Apply reads whole to choose between one rename and placing entries, so
// the park must have run first.
struct ParkState {
  bool whole = false;               // the install directory was rotated as one rename
  base::Error rotateErr;            // why it could not be, when it was not
  std::unique_ptr<Txn> movedAside;  // the entry-by-entry park's own moves
};

ParkChange::ParkChange(const Env& env, std::string install, std::string old, bool discardOnCommit)
    : env_(env),
      install_(std::move(install)),
      old_(std::move(old)),
      discard_(discardOnCommit),
      state_(std::make_shared<ParkState>()) {}
ParkChange::~ParkChange() = default;

std::string ParkChange::Describe() const { return "park " + install_ + " → " + old_; }

base::Error ParkChange::Apply() {
  logf(env_, "[apply-update] rotating %s → %s", install_, old_);
  base::Error rerr = rotate(env_, install_, old_);
  if (!rerr) {
    state_->whole = true;
    return rerr;
  }
  logf(env_, "[apply-update] cannot rename %s (%v) — moving its entries one by one instead", install_, rerr);
  // Kept so that a promote failing later can report why the whole rename was not possible, next to
  // its own error.
  state_->rotateErr = rerr;
  auto t = std::make_unique<Txn>(env_);
  base::Error err = [&]() -> base::Error {
    // The parking directory is created through the transaction, like the moves after it, so that
    // it belongs to the same undo.
    if (auto e = t->mkdir(old_)) return base::Errorf("create %s: %w", old_, e);
    auto names = env_.FS->ReadDir(install_);
    if (!names) return base::Errorf("read %s: %w", install_, names.error());
    // Only the entries move. The install directory itself stays behind empty, and PromoteChange
    // later places the staged entries into it.
    for (const std::string& name : *names) {
      if (auto e = t->moveAside(base::winpath::Join(install_, name), base::winpath::Join(old_, name)))
        return e;
    }
    return base::Error::success();
  }();
  // A failed park has to clean up by itself: movedAside is still unset at this point, so Revert
  // would have nothing to take back.
  if (err) return fallbackFailed(env_, install_, old_, rerr, err, *t);
  state_->movedAside = std::move(t);
  return base::Error::success();
}

// The promote must be undone before this runs, because the rename back needs the install name to
// be free, and the entry moves need the old names to be free inside it.
base::Error ParkChange::Revert() {
  if (state_->whole) {
    if (auto err = env_.FS->Rename(old_, install_)) {
      logf(env_, "[apply-update] rollback also failed: %v — old install at %s", err, old_);
      return err;
    }
    return base::Error::success();
  }
  std::vector<std::string> failed = state_->movedAside->rollback();
  if (!failed.empty()) {
    std::string steps;
    for (const std::string& f : failed) steps += (steps.empty() ? "" : ", ") + f;
    return base::Errorf("ROLLBACK INCOMPLETE, previous files may be under %s: %s", old_, steps);
  }
  logf(env_, "[apply-update] previous install restored exactly");
  return base::Error::success();
}

// Runs at commit, when the new install is already in place, so a parked directory that cannot be
// deleted only causes a warning.
void ParkChange::Finalize() {
  if (!discard_) return;
  if (auto err = env_.FS->RemoveAll(old_)) {
    logf(env_, "[apply-update] warning: could not remove the previous install %s: %v", old_, err);
  }
}

PromoteChange::PromoteChange(const Env& env, std::string staging, std::string install, std::string old,
                             std::shared_ptr<ParkState> park, bool keepOld)
    : env_(env),
      staging_(std::move(staging)),
      install_(std::move(install)),
      old_(std::move(old)),
      park_(std::move(park)),
      keepOld_(keepOld) {}
// Defined here, where Txn is a complete type; the header only forward-declares it, and the
// unique_ptr needs the full type to delete it.
PromoteChange::~PromoteChange() = default;

std::string PromoteChange::Describe() const { return "promote " + staging_ + " → " + install_; }

base::Error PromoteChange::Apply() {
  // A whole park left the install name unused, so the staging directory can take it with one
  // rename. If that fails nothing has moved in this step, and the error leaves the rename back to
  // the park's undo.
  if (park_->whole) {
    logf(env_, "[apply-update] promoting %s → %s", staging_, install_);
    if (auto perr = env_.FS->Rename(staging_, install_)) {
      logf(env_, "[apply-update] promote failed (%v) — rolling back", perr);
      return base::Errorf("apply-update: promote staging: %w", perr);
    }
    keepOrRemoveOld("[apply-update] warning: could not remove old dir: %v (continuing)");
    return base::Error::success();
  }
  auto t = std::make_unique<Txn>(env_);
  base::Error err = [&]() -> base::Error {
    auto staged = env_.FS->ReadDir(staging_);
    if (!staged) return base::Errorf("read %s: %w", staging_, staged.error());
    for (const std::string& name : *staged) {
      if (auto e = t->place(base::winpath::Join(staging_, name), base::winpath::Join(install_, name)))
        return e;
    }
    return base::Error::success();
  }();
  if (err) return fallbackFailed(env_, install_, old_, park_->rotateErr, err, *t);
  logf(env_, "[apply-update] entry-by-entry swap complete");
  if (auto e = env_.FS->RemoveAll(staging_)) {
    logf(env_, "[apply-update] warning: could not remove the emptied staging dir: %v", e);
  }
  // A set placed_ tells Revert that entries were moved one by one; after a whole rename it stays
  // null.
  placed_ = std::move(t);
  keepOrRemoveOld(
      "[apply-update] warning: could not remove old dir: %v (continuing; running files cannot be deleted "
      "until they exit)");
  return base::Error::success();
}

// The warning is a format string that takes the removal error. Once old_ is deleted,
// ParkChange::Revert has nothing left to put back, so a caller that may still undo after the
// promote must ask for keepOld.
void PromoteChange::keepOrRemoveOld(std::string_view warning) {
  if (keepOld_) {
    logf(env_, "[apply-update] keeping the previous install at %s until the new one is verified", old_);
    return;
  }
  logf(env_, "[apply-update] removing old dir %s", old_);
  if (auto err = env_.FS->RemoveAll(old_)) logf(env_, warning, err);
}

base::Error PromoteChange::Revert() {
  if (!placed_) return env_.FS->Rename(install_, staging_);
  // The emptied staging directory was removed after the placing: it comes back first,
  // so the placed entries can go back into it.
  if (auto st = env_.FS->Stat(staging_); !st || !st->exists) {
    if (auto err = env_.FS->Mkdir(staging_)) return err;
  }
  std::vector<std::string> failed = placed_->rollback();
  if (!failed.empty()) {
    std::string steps;
    for (const std::string& f : failed) steps += (steps.empty() ? "" : ", ") + f;
    return base::Errorf("ROLLBACK INCOMPLETE, new files may be left under %s: %s", install_, steps);
  }
  return base::Error::success();
}

base::Result<std::string> Upgrade(const std::string& staging, const std::string& install,
                                  const std::string& oldName, bool keepOld, const Env& env) {
  if (!env.FS || !env.Logf) return base::New("swapcore: Env.FS and Env.Logf are required");
  if (!env.Clock) return base::New("swapcore: Env.Clock is required");
  // The name can differ from oldName: if C:\App.old cannot be cleared, the result may be
  // C:\App.old-1. The caller must use the returned path to restore.
  const std::string old = FreeParkingName(env, oldName);
  journal::Journal j;
  // Discarding at commit is off because the promote already deletes or keeps the parked install
  // according to keepOld.
  auto park = std::make_unique<ParkChange>(env, install, old, false);
  // Taken before the park is moved into the journal, since the local pointer is null afterwards.
  std::shared_ptr<ParkState> state = park->state();
  // No undo is needed here: a failed park has already taken back its own moves.
  if (base::Error err = j.Do(std::move(park))) return err;
  if (base::Error err = j.Do(std::make_unique<PromoteChange>(env, staging, install, old, state, keepOld))) {
    journal::UndoReport r = j.Undo();
    // After a whole park, a failed rename back is logged by Revert with the place of the old
    // install, and the promote error is returned unchanged. Only the entry-by-entry case adds the
    // undo failures to the error.
    if (!r.Complete() && !state->whole) return base::Errorf("%w (ROLLBACK INCOMPLETE: %v)", err, r.Err());
    return err;
  }
  j.Commit();
  return keepOld ? old : std::string();
}

base::Error Restore(const std::string& install, const std::string& parked, const Env& env) {
  if (!env.FS) return base::New("swapcore: Env.FS is required");
  if (!parked.empty()) {
    auto st = env.FS->Stat(parked);
    // Checked before anything is touched; a failed query counts the same as a missing directory.
    if (st && st->exists && st->isDir) {
      // The parked install plays the part of the staging directory, so a restore gets the same
      // retries, fallback and undo as an upgrade. The current install goes to the .failed name and
      // is deleted because keepOld is false.
      auto r = Upgrade(parked, install, install + ".failed", false, env);
      return r ? base::Error::success() : r.error();
    }
  }
  return base::Errorf("%w (%q)", ErrNoParkedInstall, parked);
}

bool IsOurs(const Holder& holder, const std::string& installDir) {
  if (holder.ImagePath.empty()) return false;
  std::string image = base::LowerRunes(base::winpath::FromSlash(holder.ImagePath));
  std::string dir = base::winpath::FromSlash(installDir);
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  // Exactly one trailing backslash is added, so C:\App matches c:\app\tool.exe but not
  // c:\app2\tool.exe.
  dir = base::LowerRunes(dir + "\\");
  if (image.rfind(dir, 0) == 0) return true;
  // Without a backslash, find_last_of gives npos and adding 1 wraps to 0, so the whole string is
  // taken as the file name.
  std::string name = image.substr(image.find_last_of('\\') + 1);
  return std::find(kOwnProcessNames.begin(), kOwnProcessNames.end(), name) != kOwnProcessNames.end();
}

}  // namespace upgrade
