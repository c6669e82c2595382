// The directory swap engine: puts a prepared staging directory in place of the install
// directory, parking or deleting the previous install, and puts a parked install back.
//
// It prefers one rename of the whole install directory (retried on a back-off schedule,
// with the product's own processes that hold files there terminated along the way), and
// falls back to moving the entries one by one under a journal that undoes exactly what it
// did when a move fails. Every effect goes through the Env the caller fills in: the file
// system, the log, the clock, the holder scan and the termination of a holder.
//
//   upgrade::Env env;
//   env.FS = std::make_shared<upgrade::OSFS>(fs);
//   env.Logf = base::LogTo(base::ProcessLog());
//   env.Clock = &clock;
//   env.Holders = [&](const std::string& dir) { return processes::RestartManagerHolders(fs, clock, dir); };
//   env.Kill = processes::TerminateHolder;
//   auto kept = upgrade::Upgrade(staging, install, install + ".old", true, env);
//   if (!kept) return kept.error();  // often a BlockedError naming the holders
//   ...verify the new install...
//   if (failed) return upgrade::Restore(install, *kept, env);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/log.h"
#include "host/fs.h"
#include "journal/journal.h"
#include "upgrade/swap_errors.h"

namespace upgrade {

// What Stat reports about a path.
struct PathState {
  bool exists = false;
  bool isDir = false;
};

// The file-system operations the engine uses, on Windows paths.
class FS {
 public:
  virtual ~FS() = default;
  // Creates one directory; fails when it exists or its parent is missing.
  virtual base::Error Mkdir(const std::string& path) = 0;
  // The names (not paths) of the directory's entries, in ascending byte order.
  virtual base::Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
  // Removes one file or one empty directory.
  virtual base::Error Remove(const std::string& path) = 0;
  // Removes a path and everything below it; a missing path is no error.
  virtual base::Error RemoveAll(const std::string& path) = 0;
  // Moves a file or directory within one volume; fails when to is an existing directory.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // A missing path is {false, false} without an error; any other failure is an error.
  virtual base::Result<PathState> Stat(const std::string& path) = 0;
};

// The real file system, over the host seam: Stat follows links, Rename replaces an
// existing file, directories are created with permission bits 0755 where they exist.
class OSFS : public FS {
 public:
  explicit OSFS(std::shared_ptr<host::FileSystem> fs) : fs_(std::move(fs)) {}
  base::Error Mkdir(const std::string& path) override;
  base::Result<std::vector<std::string>> ReadDir(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  base::Error RemoveAll(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Result<PathState> Stat(const std::string& path) override;

 private:
  std::shared_ptr<host::FileSystem> fs_;
};

// Lists the processes that hold files under a directory.
using HoldersFunc = std::function<base::Result<std::vector<Holder>>(const std::string& dir)>;
// Terminates one holder.
using KillFunc = std::function<base::Error(const Holder& holder)>;

// What the caller injects. FS, Logf and Clock are required; the rest have defaults.
struct Env {
  std::shared_ptr<upgrade::FS> FS;
  // One already formatted line per decision.
  base::LogFunc Logf;
  // Required: the waits between rename attempts.
  base::Clock* Clock = nullptr;
  // No holder diagnosis at all when empty.
  HoldersFunc Holders;
  // Nothing is terminated when empty.
  KillFunc Kill;
  // Delays between whole-directory rename attempts (one more attempt than delays). When
  // absent the default schedule is used: 250ms, 500ms, 1s, 2s and seven times 4s. An
  // empty list makes exactly one attempt.
  std::optional<std::vector<base::Duration>> Backoff;
  // Attempts per single-entry rename and the delay between them; 0 selects 4 attempts
  // 400ms apart (LeafDelay ignored).
  int LeafRetries = 0;
  base::Duration LeafDelay{0};
};

// Makes sure nothing stale blocks the parking name old (the install directory with
// ".old" appended): a stale directory there is removed, or a free numbered name old-1 ...
// old-99 is chosen instead. The result is where the previous install will be parked.
std::string FreeParkingName(const Env& env, const std::string& old);

// What the park and the promote of one swap share: whether the previous install was
// rotated as a whole or its entries moved one by one (then the fallback's own journal of
// moves, taken back by the park's undo).
struct ParkState;

// The previous install parked: the install directory renamed to old on the back-off
// schedule (the product's own holders ended along the way), or, when that cannot be
// done, its entries moved into old one by one. The undo puts it back exactly (a rename
// back, or every recorded move taken back, newest first). With discardOnCommit, the
// commit deletes the parked install ("[apply-update] warning: could not remove the
// previous install %s: %v" when it cannot).
class ParkChange : public journal::Change {
 public:
  ParkChange(const Env& env, std::string install, std::string old, bool discardOnCommit);
  ~ParkChange() override;
  std::string Describe() const override;
  void Finalize() override;
  // Shared with the promote of the same swap.
  const std::shared_ptr<ParkState>& state() const { return state_; }
  const std::string& parked() const { return old_; }

 protected:
  base::Error Apply() override;
  base::Error Revert() override;

 private:
  const Env env_;
  std::string install_;
  std::string old_;
  bool discard_;
  std::shared_ptr<ParkState> state_;
};

// The staging directory promoted into the install directory after its park: one rename,
// or (after an entry-by-entry park) the staging entries placed one by one and the
// emptied staging directory removed. Without keepOld the parked install is deleted as
// soon as the promote worked. The undo moves the new install back to staging exactly.
// Failures: "apply-update: promote staging: %w" after a whole park; a BlockedError
// (holders named) after an entry-by-entry park, its own moves already taken back.
class PromoteChange : public journal::Change {
 public:
  PromoteChange(const Env& env, std::string staging, std::string install, std::string old,
                std::shared_ptr<ParkState> park, bool keepOld);
  ~PromoteChange() override;
  std::string Describe() const override;

 protected:
  base::Error Apply() override;
  base::Error Revert() override;

 private:
  void keepOrRemoveOld(std::string_view warning);

  const Env env_;
  std::string staging_;
  std::string install_;
  std::string old_;
  std::shared_ptr<ParkState> park_;
  bool keepOld_;
  std::unique_ptr<class Txn> placed_;
};

// Swaps the staging directory into the install directory: the park and the promote in
// one journal of its own. old is the parking name of the previous install (see
// FreeParkingName). With keepOld the result is where the previous install now lies;
// otherwise it is deleted and the result is empty. The staging directory must be on the
// install directory's volume.
//
// Failures: "apply-update: promote staging: %w" after the whole directory was parked
// (the previous install is renamed back); a BlockedError when neither the rotation nor
// the entry-by-entry fallback worked (the fallback's steps are undone; its cause says
// "ROLLBACK INCOMPLETE" with every step that could not be).
base::Result<std::string> Upgrade(const std::string& staging, const std::string& install,
                                  const std::string& old, bool keepOld, const Env& env);

// Puts a parked previous install back at the install directory: the install it replaces
// is parked at install + ".failed" and then deleted. A parked path that is empty or not
// an existing directory fails with ErrNoParkedInstall wrapped as "%w (%q)", touching
// nothing.
base::Error Restore(const std::string& install, const std::string& parked, const Env& env);

// Whether a holder is one of the product's own processes: its executable lies under the
// install directory (case-insensitive, either slash), or its file name is one of the
// product's executables wherever it runs from. A holder without an image path never is.
bool IsOurs(const Holder& holder, const std::string& installDir);

}  // namespace upgrade
