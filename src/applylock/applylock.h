// The apply lock: one exclusively opened file beside the install directory that
// keeps two installers, or an installer and the product's updater, from working on
// the install directory at the same time; and the re-protection of that file.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "applylock/applylock_errors.h"
#include "base/clock.h"
#include "base/error.h"

namespace applylock {

// A held apply lock. Move-only, so that exactly one owner gives the lock back: once,
// with Release() or, failing that, when the owner is destroyed. A moved-from or
// default-made ApplyLock holds nothing and gives nothing back. Like any object it is
// not for use from two tasks at once.
//
//   applylock::ApplyLock lock([h] { closeTheLockFile(h); });  // what a primitive returns
//   applylock::ApplyLock mine = std::move(lock);              // lock now holds nothing
//   mine.Release();                                           // closes; later calls do nothing
class ApplyLock {
 public:
  ApplyLock() = default;
  // Holds the lock that release gives back (a null release holds nothing).
  explicit ApplyLock(std::function<void()> release) : release_(std::move(release)) {}
  ApplyLock(ApplyLock&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  // Gives back what this one held, then takes over o's lock.
  ApplyLock& operator=(ApplyLock&& o) noexcept;
  ApplyLock(const ApplyLock&) = delete;
  ApplyLock& operator=(const ApplyLock&) = delete;
  ~ApplyLock() { Release(); }

  // Gives the lock back now; afterwards this holds nothing.
  void Release() noexcept;
  bool Held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// One attempt to take the lock file at lockPath. A lock held elsewhere is an error
// that wraps ErrLockHeld; any other error ends the wait at once.
using LockPrimitive = std::function<base::Result<ApplyLock>(const std::string& lockPath)>;

// The longest wait for the lock, whatever the caller asks for, and the poll interval.
inline constexpr base::Duration kApplyLockMaxWait = std::chrono::seconds(5);
inline constexpr base::Duration kApplyLockPoll = std::chrono::milliseconds(100);

// The lock file of an install directory: the cleaned path followed by ".apply.lock"
// (Kestrova.apply.lock beside the Kestrova folder).
std::string ApplyLockPath(const std::string& installDir);

// Takes the apply lock of installDir through lock, polling at most every 100 ms
// until the timeout (clamped to 0..5 s) runs out; a timeout of 0 makes exactly one
// attempt. Failures: "updatesig: no lock primitive"; "apply lock %q: %w" for an
// error other than a held lock; "%w (%q)" wrapping ErrApplyInProgress with the lock
// path when the wait runs out.
//
//   auto lock = applylock::AcquireApplyLock(dir, applylock::TryLockFile, clock, 5s);
//   if (!lock) return lock.error();
//   applylock::ApplyLock held = std::move(*lock);  // given back when held goes out of scope
base::Result<ApplyLock> AcquireApplyLock(const std::string& installDir, const LockPrimitive& lock,
                                         base::Clock& clock, base::Duration timeout);

// An open lock file whose access list can be read and replaced.
class LockFile {
 public:
  virtual ~LockFile() = default;
  // The file's current DACL as SDDL.
  virtual base::Result<std::string> SDDL() = 0;
  // Replaces the file's DACL by the DACL of sddl, marked protected (no inheritance
  // from the parent); owner, group and SACL stay as they are.
  virtual base::Error SetProtectedDACL(const std::string& sddl) = 0;
};

// Re-protects an open lock file with kLockFileSDDL unless its DACL is already
// admin-only (AdminOnlySDDL), or could not be read; a failure to write is
// "protect the apply lock file: %w".
base::Error ProtectLockFile(LockFile& file);

}  // namespace applylock
