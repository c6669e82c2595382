// Log rotation on Linux: unlink and rename act on the entry itself, never on what a
// link at the last element points to, so judging each entry by its own status first
// is enough. Kept so the portable logic above it runs in the Linux tests.
#include "base/syserr.h"
#include "securefolders/adminlog.h"

namespace securefolders {

base::Error rotateLog(host::FileSystem& fs, const std::string& path, const std::string& older) {
  auto log = fs.Lstat(path);
  if (!log) return base::Is(log.error(), base::ErrNotExist) ? base::Error::success() : log.error();
  if (!log->IsRegular()) return notRegularFile(path);
  auto old = fs.Lstat(older);
  if (old && !old->IsRegular()) return notRegularFile(older);
  fs.Remove(older).ignore();  // the older generation is dropped whatever happens
  return fs.Rename(path, older);
}

}  // namespace securefolders
