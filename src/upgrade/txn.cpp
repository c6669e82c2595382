// The fallback swap's steps and their reverse undo.
#include "upgrade/txn.h"

#include <memory>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/winpath.h"

namespace upgrade {

using namespace std::chrono_literals;

namespace {

// Carries out the fallback swap as single renames and directory creations, each run through the
// journal j_ so that rollback() can take it back. moveAside clears a path and place fills one;
// both recurse and end in rename or mkdir. Neither undoes anything when it fails, so completed
// steps stay in force until the caller runs rollback().
template <class... A>
void logf(const Env& env, std::string_view format, const A&... args) {
  env.Logf(base::Sprintf(format, args...));
}

}  // namespace

std::string TxnStep::Describe() const {
  return kind == "mkdir" ? "mkdir " + from : kind + " " + from + " → " + to;
}

base::Error TxnStep::Apply() { return kind == "mkdir" ? fs_.Mkdir(from) : fs_.Rename(from, to); }

base::Error TxnStep::Revert() { return kind == "mkdir" ? fs_.Remove(from) : fs_.Rename(to, from); }

// With LeafRetries at 0 the defaults apply, 4 attempts 400 ms apart, and LeafDelay is not read;
// any other count brings LeafDelay into use.
base::Error Txn::rename(const std::string& from, const std::string& to) {
  int attempts = 4;
  base::Duration delay = 400ms;
  if (env_.LeafRetries != 0) {
    // A negative count still makes one attempt: a step that never ran must not look done.
    attempts = env_.LeafRetries > 0 ? env_.LeafRetries : 1;
    delay = env_.LeafDelay;
  }
  base::Error err;
  for (int i = 0; i < attempts; ++i) {
    // Sleeps only between attempts, so the defaults wait at most 3 × 400 ms and nothing is slept
    // after the last failure.
    if (i > 0) {
      env_.Clock->Sleep(delay);
    }
    err = j_.Do(std::make_unique<TxnStep>(*env_.FS, "rename", from, to));
    if (!err) {
      logf(env_, "[apply-update] moved %s → %s", from, to);
      return err;
    }
  }
  return err;
}

base::Error Txn::mkdir(const std::string& path) {
  if (auto err = j_.Do(std::make_unique<TxnStep>(*env_.FS, "mkdir", path, ""))) return err;
  logf(env_, "[apply-update] created %s", path);
  return base::Error::success();
}

base::Error Txn::moveAside(const std::string& from, const std::string& to) {
  base::Error moveErr = rename(from, to);
  if (!moveErr) return moveErr;
  // Only an existing directory can be taken apart; for a file, or when Stat fails, the rename
  // error is final.
  auto st = env_.FS->Stat(from);
  if (!st || !st->exists || !st->isDir) return base::Errorf("move %s → %s: %w", from, to, moveErr);
  // Something holds the directory itself or a file inside it: what can move still moves,
  // and the directory stays behind as an empty shell for place to fill.
  logf(env_, "[apply-update] cannot rename directory %s (%v) — descending into it", from, moveErr);
  // The target directory has to exist before entries can be renamed into it. Being journaled
  // first, it is also undone last, after those entries have left it.
  if (auto err = mkdir(to)) return base::Errorf("move %s → %s: %w", from, to, err);
  auto names = env_.FS->ReadDir(from);
  if (!names) return base::Errorf("read %s: %w", from, names.error());
  for (const std::string& name : *names) {
    // Each entry gets the same treatment, so only the directories that refuse a rename are split
    // up. The first failure stops the loop with earlier entries already moved.
    if (auto err = moveAside(base::winpath::Join(from, name), base::winpath::Join(to, name))) return err;
  }
  return base::Error::success();
}

base::Error Txn::place(const std::string& from, const std::string& to) {
  // A failed Stat counts as a free destination here; the rename below then reports whatever is
  // wrong.
  auto dst = env_.FS->Stat(to);
  if (dst && dst->exists) {
    auto src = env_.FS->Stat(from);
    if (!dst->isDir || !src || !src->isDir)
      return base::Errorf("place %s → %s: destination already exists", from, to);
    auto names = env_.FS->ReadDir(from);
    if (!names) return base::Errorf("read %s: %w", from, names.error());
    for (const std::string& name : *names) {
      // An entry whose name is free in the destination is renamed whole; one that meets a
      // directory there is merged a level deeper. The source directory itself stays behind.
      if (auto err = place(base::winpath::Join(from, name), base::winpath::Join(to, name))) return err;
    }
    return base::Error::success();
  }
  if (auto err = rename(from, to)) return base::Errorf("place %s → %s: %w", from, to, err);
  return base::Error::success();
}

std::vector<std::string> Txn::rollback() {
  std::vector<std::string> failed;
  j_.Undo([&](const journal::Step& step) {
    // The cast holds because rename and mkdir are the only places that put steps into j_, and both
    // put in a TxnStep.
    const auto& o = static_cast<const TxnStep&>(*step.change);
    if (step.err) {
      logf(env_, "[apply-update] rollback step failed (%s %s → %s): %v", o.kind, o.from, o.to, step.err);
      failed.push_back(o.kind + " " + o.from);
    } else {
      logf(env_, "[apply-update] rolled back (%s %s → %s)", o.kind, o.from, o.to);
    }
  });
  return failed;
}

}  // namespace upgrade
