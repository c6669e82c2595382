// The file-handle lock primitive of the apply lock: the lock file opened with share
// mode 0, so that while one process holds the handle every other open fails.
#pragma once

#include <string>

#include "applylock/applylock.h"
#include "base/error.h"

namespace applylock {

// One attempt to take the lock file at lockPath (created with kLockFileSDDL when new,
// re-protected through ProtectLockFile when its DACL was widened; never deleted). The
// path is opened without following a link, and whatever is not a plain file with one
// name (a directory, a link or other reparse point, a second hard link) is refused
// before anything about it changes. Failures: "apply lock security descriptor: %w";
// "%w: %s: %v" wrapping applylock::ErrLockHeld with the path and the sharing
// violation when another handle holds it; "open lock file %s: %w"; "lock file %s is
// not a plain file (directory, link or reparse point)"; "lock file %s: %w" when the
// handle cannot be read or re-protection fails. The ApplyLock closes the handle once.
// Linux has no such lock: there it fails.
//
//   auto lock = applylock::AcquireApplyLock(dir, applylock::TryLockFile, clock, 5s);
base::Result<applylock::ApplyLock> TryLockFile(const std::string& lockPath);

#ifdef _WIN32
// The Windows LockFile: the access list of one open handle (not owned).
class HandleLockFile : public applylock::LockFile {
 public:
  explicit HandleLockFile(void* handle) : h(handle) {}
  // GetSecurityInfo (DACL only), rendered as SDDL.
  base::Result<std::string> SDDL() override;
  // The DACL of sddl written with SetSecurityInfo as a protected DACL.
  base::Error SetProtectedDACL(const std::string& sddl) override;

  void* h;  // HANDLE
};
#endif

}  // namespace applylock
