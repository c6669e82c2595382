// The apply lock's wait loop and the re-protection of the lock file.
#include "applylock/applylock.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/winpath.h"
#include "securefolders/sddl.h"
#include "securefolders/securedir.h"

namespace applylock {

ApplyLock& ApplyLock::operator=(ApplyLock&& o) noexcept {
  if (this != &o) {
    Release();
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}

void ApplyLock::Release() noexcept {
  // Emptied before the call, so that nothing can reach the release a second time.
  if (auto release = std::exchange(release_, nullptr)) release();
}

std::string ApplyLockPath(const std::string& installDir) {
  return base::winpath::Clean(installDir) + ".apply.lock";
}

base::Result<ApplyLock> AcquireApplyLock(const std::string& installDir, const LockPrimitive& lock,
                                         base::Clock& clock, base::Duration timeout) {
  if (!lock) return base::New("updatesig: no lock primitive");
  const std::string path = ApplyLockPath(installDir);
  // However long the caller is willing to wait, the user is not kept waiting longer.
  const base::Duration wait = std::clamp(timeout, base::Duration::zero(), kApplyLockMaxWait);
  const base::MonoTime deadline = clock.Mono() + wait;
  for (;;) {
    auto held = lock(path);
    if (held) return std::move(*held);
    if (!base::Is(held.error(), ErrLockHeld)) return base::Errorf("apply lock %q: %w", path, held.error());
    const base::Duration left = deadline - clock.Mono();
    if (left <= base::Duration::zero()) return base::Errorf("%w (%q)", ErrApplyInProgress, path);
    clock.Sleep(std::min(left, kApplyLockPoll));
  }
}

base::Error ProtectLockFile(LockFile& file) {
  // An unreadable DACL is treated like a widened one: writing ours is always safe.
  if (auto current = file.SDDL(); current && securefolders::AdminOnlySDDL(*current))
    return base::Error::success();
  if (auto err = file.SetProtectedDACL(securefolders::kLockFileSDDL))
    return base::Errorf("protect the apply lock file: %w", err);
  return base::Error::success();
}

}  // namespace applylock
