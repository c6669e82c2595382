// Remove, else rotate aside and queue for deletion at the next start.
#include "upgrade/staledirs.h"

#include "base/fmt.h"
#include "base/syserr.h"

namespace upgrade {

std::string findFreeRotationSlot(host::FileSystem& fs, const std::string& dir, int count) {
  for (int k = 1; k <= count; ++k) {
    std::string slot = base::Sprintf("%s.%d", dir, k);
    auto st = fs.Stat(slot);
    // Access denied and the like say nothing about the slot being free.
    if (!st && base::Is(st.error(), base::ErrNotExist)) return slot;
  }
  return "";
}

int RemoveRotatedSlots(host::FileSystem& fs, const std::string& dir, const base::LogFunc& logf) {
  int removed = 0;
  for (int k = 1; k <= kRotationSlots; ++k) {
    std::string slot = base::Sprintf("%s.%d", dir, k);
    if (!fs.Lstat(slot)) continue;
    if (base::Error err = fs.RemoveAll(slot)) {
      if (logf)
        logf(
            base::Sprintf("[install] rotated stale dir %s still held (%v): left for the restart", slot, err));
      continue;
    }
    ++removed;
    if (logf) logf(base::Sprintf("[install] removed rotated stale dir %s", slot));
  }
  return removed;
}

base::Error RemoveOrRotate(host::FileSystem& fs, base::Clock& clock, const std::string& dir,
                           const ScheduleTreeFunc& scheduleTree, const base::LogFunc& logf) {
  auto log = [&](const std::string& line) {
    if (logf) logf(line);
  };
  // Slots rotated by earlier runs that nothing holds any more: freed before they are
  // needed, so nine held directories in a row cannot block every later install.
  RemoveRotatedSlots(fs, dir, logf);
  base::Error last;
  for (int n = 1; n <= kRemoveAttempts; ++n) {
    last = fs.RemoveAll(dir);
    if (!last) {
      log(base::Sprintf("[install] stale dir %s removed (attempt %d)", dir, n));
      return base::Error::success();
    }
    if (n < kRemoveAttempts) {
      log(base::Sprintf("[install] stale dir removal attempt %d/%d: %v — retrying in %s", n, kRemoveAttempts,
                        last, kRemoveRetryWait));
      clock.Sleep(kRemoveRetryWait);
    }
  }
  log(base::Sprintf("[install] could not remove %s (%v) — attempting rotation", dir, last));

  // What stays in place is still queued, so that the next start clears it even
  // when this install stops.
  auto scheduleInPlace = [&] {
    if (base::Error err = scheduleTree(dir)) {
      log(base::Sprintf("[install] warning: schedule reboot-delete for %s: %v", dir, err));
    } else {
      log(base::Sprintf("[install] reboot-delete scheduled for %s", dir));
    }
  };
  std::string slot = findFreeRotationSlot(fs, dir, kRotationSlots);
  if (slot.empty()) {
    scheduleInPlace();
    return base::Errorf("install: could not remove or rotate stale dir %q (all slots occupied): %w", dir,
                        last);
  }
  if (base::Error err = fs.Rename(dir, slot)) {
    scheduleInPlace();
    return base::Errorf("install: could not remove or rotate stale dir %q: %w", dir, last);
  }
  log(base::Sprintf("[install] rotated stale dir %s → %s", dir, slot));
  if (base::Error err = scheduleTree(slot)) {
    log(base::Sprintf("[install] warning: schedule reboot-delete for rotated dir %s: %v", slot, err));
  } else {
    log(base::Sprintf("[install] reboot-delete scheduled for rotated dir %s", slot));
  }
  return base::Error::success();
}

}  // namespace upgrade
