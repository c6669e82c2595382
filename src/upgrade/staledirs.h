// Clearing the ground before an extraction: a staging or parked directory left by an
// earlier run is deleted, or, when something inside is held open, moved aside under
// a numbered name and queued for deletion at the next start.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"

namespace upgrade {

inline constexpr int kRemoveAttempts = 3;
inline constexpr base::Duration kRemoveRetryWait = std::chrono::seconds(1);
inline constexpr int kRotationSlots = 9;

// Queues a whole tree for deletion at the next start (deferdel::ScheduleTreeDeleteOnReboot
// in production).
using ScheduleTreeFunc = std::function<base::Error(const std::string& path)>;

// Frees dir's path: removed within 3 attempts 1 s apart, or renamed into the first
// free rotation slot (dir.1 ... dir.9), which is then queued for deletion at the next
// start (a failed queueing is only a warning). When no slot is free or the rename
// fails, dir itself is queued and the call fails with "install: could not remove or
// rotate stale dir %q (all slots occupied): %w" or "install: could not remove or
// rotate stale dir %q: %w", both wrapping the last removal error. Every step is
// logged through log (may be empty).
//
//   if (auto err = upgrade::RemoveOrRotate(fs, clock, dir + ".staging", schedule, log)) ...
base::Error RemoveOrRotate(host::FileSystem& fs, base::Clock& clock, const std::string& dir,
                           const ScheduleTreeFunc& scheduleTree, const base::LogFunc& log);

// Removes the rotation slots of dir (dir.1 ... dir.9) that can be removed now, one
// attempt each and no wait: "[install] removed rotated stale dir %s"; a slot still
// held stays, queued for deletion at the next start since its rotation (the
// pending-delete purge leaves a rotated slot's queued deletes alone), and is logged as
// "[install] rotated stale dir %s still held (%v): left for the restart". Returns the
// number removed. RemoveOrRotate calls it first; a run with no stale dir should call it
// too, so that slots never pile up.
int RemoveRotatedSlots(host::FileSystem& fs, const std::string& dir, const base::LogFunc& log);

// The first of dir.1 ... dir.<count> that the system reports as not existing (links
// followed); a slot whose query fails otherwise counts as taken. "" when all are taken.
std::string findFreeRotationSlot(host::FileSystem& fs, const std::string& dir, int count);

}  // namespace upgrade
