// Stale directory clean-up on real files with injected failures: the retries and
// their waits, the rotation into the first free slot, the queueing of what could not
// be deleted, and every log line.
#include "upgrade/staledirs.h"

#include <gtest/gtest.h>

#include <set>

#include "base/fmt.h"
#include "base/syserr.h"
#include "scratch_fs.h"

namespace {

using namespace std::chrono_literals;

// The scratch file system with the failures a held file or a denied slot causes.
class FaultyFS : public host::FileSystem {
 public:
  explicit FaultyFS(host::FileSystem& inner) : in_(inner) {}
  int failRemoves = 0;  // RemoveAll calls of `only` that fail (after deleting what they can)
  // Scopes failRemoves to one path. The sweep of rotated slots also calls RemoveAll, and those
  // calls must not use up the injected failures.
  std::string only;
  std::set<std::string> held;  // RemoveAll of these always fails, nothing deleted
  // While set, each Rename returns this error and moves nothing; left empty, renames reach the
  // scratch file system.
  base::Error renameErr;
  // Consulted by Stat but not by Lstat, so a test using it depends on the slot search examining
  // its candidates with Stat.
  std::set<std::string> deniedStat;
  // Counts RemoveAll calls of `only`, failed or not, and is not reset, so failRemoves covers the
  // first calls of a Rig's life.
  int removes = 0;

  base::Result<host::FileInfo> Lstat(const std::string& p) override { return in_.Lstat(p); }
  base::Result<host::FileInfo> Stat(const std::string& p) override {
    if (deniedStat.count(p)) return base::MakePathError("stat", p, base::FromSysCode(denied()));
    return in_.Stat(p);
  }
  base::Error Mkdir(const std::string& p) override { return in_.Mkdir(p); }
  base::Error Remove(const std::string& p) override { return in_.Remove(p); }
  base::Error RemoveAll(const std::string& p) override {
    // The message names a child of the directory, and heldLine repeats that same x.dll path;
    // change both together.
    if (held.count(p)) return base::MakePathError("remove", p + "\\x.dll", base::New("in use"));
    // The path is compared first, so other paths leave the counter alone. With failRemoves = 1 the
    // first call gives 1 <= 1 and fails, the second gives 2 <= 1 and is passed on. A failing call
    // returns before the real delete, which is why the rotation tests still find a.dll.
    if (p == only && ++removes <= failRemoves) {
      return base::MakePathError("remove", p + "\\held.dll", base::New("The process cannot access the file"));
    }
    return in_.RemoveAll(p);
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (renameErr) return renameErr;
    return in_.Rename(from, to);
  }
  base::Result<std::unique_ptr<host::File>> Create(const std::string& p, host::CreateMode m) override {
    return in_.Create(p, m);
  }
  base::Result<std::unique_ptr<host::File>> Open(const std::string& p) override { return in_.Open(p); }
  base::Result<std::vector<host::FileInfo>> ReadDir(const std::string& p) override { return in_.ReadDir(p); }

 private:
  static uint32_t denied() {
#ifdef _WIN32
    return base::win32err::kAccessDenied;
#else
    return 13;  // EACCES
#endif
  }
  host::FileSystem& in_;
};

// One stale directory holding a.dll, plus recorders for the queueing and the log. Members
// initialise in declaration order: fs and dir are both built from scratch, so scratch has to stay
// first.
struct Rig {
  testutil::ScratchFS scratch;
  FaultyFS fs{scratch.fs()};
  base::FakeClock clock;
  std::string dir = scratch.Win("Kestrova.staging");
  std::vector<std::string> scheduled, lines;
  std::set<std::string> scheduleFails;

  Rig() {
    fs.only = dir;
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means the call succeeded.
    // The tests below read the same way.
    EXPECT_FALSE(scratch.fs().Mkdir(dir));
    auto f = scratch.fs().Create(dir + "\\a.dll", host::CreateMode::Exclusive);
    EXPECT_TRUE(f);
    // A failed Create has no file to close. A good one is closed at once, since on Windows a
    // handle left open would itself hold the directory and spoil the injected failures.
    if (f) {
      EXPECT_FALSE((*f)->Close());
    }
  }
  // Slots an earlier rotation left that something still holds.
  void makeSlots(std::initializer_list<int> ks) {
    // Each slot starts out both present and undeletable. A test that wants a removable one erases
    // its path from fs.held afterwards.
    for (int k : ks) {
      EXPECT_FALSE(scratch.fs().Mkdir(base::Sprintf("%s.%d", dir, k)));
      fs.held.insert(base::Sprintf("%s.%d", dir, k));
    }
  }
  std::string heldLine(int k) {
    return base::Sprintf(
        "[install] rotated stale dir %s.%d still held (remove %s.%d\\x.dll: in use): left for "
        "the restart",
        dir, k, dir, k);
  }
  // Both callbacks capture this Rig. The queueing callback records the path before it decides on
  // the result, so `scheduled` also lists the paths whose queueing was refused.
  base::Error run() {
    return upgrade::RemoveOrRotate(
        fs, clock, dir,
        [this](const std::string& p) {
          scheduled.push_back(p);
          return scheduleFails.count(p) ? base::New("queue refused") : base::Error::success();
        },
        [this](const std::string& l) { lines.push_back(l); });
  }
  // Asks the scratch file system directly, so no injected failure can distort what a test sees on
  // disk.
  bool exists(const std::string& p) { return scratch.fs().Lstat(p).ok(); }
};

TEST(RemoveOrRotate, RemovedOnTheSecondAttemptAfterOneSecond) {
  Rig r;
  r.fs.failRemoves = 1;
  ASSERT_FALSE(r.run());
  EXPECT_FALSE(r.exists(r.dir));
  // One wait, between the failed first attempt and the second.
  EXPECT_EQ(r.clock.Slept(), std::vector<base::Duration>{1s});
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"[install] stale dir removal attempt 1/3: remove " + r.dir +
                                          "\\held.dll: The process cannot access the file — retrying in 1s",
                                      "[install] stale dir " + r.dir + " removed (attempt 2)"}));
  EXPECT_TRUE(r.scheduled.empty());
}

TEST(RemoveOrRotate, ALockedDirectoryIsRotatedIntoTheFirstFreeSlot) {
  Rig r;
  r.fs.failRemoves = 3;
  r.makeSlots({1, 2});
  ASSERT_FALSE(r.run());
  const std::string slot = r.dir + ".3";
  EXPECT_FALSE(r.exists(r.dir)) << "the path is free for the extraction";
  EXPECT_TRUE(r.exists(slot + "\\a.dll"));
  // Three attempts have two waits of 1s between them and none after the last. The two held slots
  // add nothing: the sweep does not wait for them.
  EXPECT_EQ(r.clock.Elapsed(), 2s);
  EXPECT_EQ(r.scheduled, std::vector<std::string>{slot});
  std::string held = "remove " + r.dir + "\\held.dll: The process cannot access the file";
  // The order matters: the sweep of old slots comes before the first removal attempt. The third
  // failure gets no "attempt 3/3" line, because the line announcing the rotation reports it.
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         r.heldLine(1), r.heldLine(2),
                         "[install] stale dir removal attempt 1/3: " + held + " — retrying in 1s",
                         "[install] stale dir removal attempt 2/3: " + held + " — retrying in 1s",
                         "[install] could not remove " + r.dir + " (" + held + ") — attempting rotation",
                         "[install] rotated stale dir " + r.dir + " → " + slot,
                         "[install] reboot-delete scheduled for rotated dir " + slot}));
}

// Once the directory has moved, its path is free, so a refused queueing is a warning and the call
// still succeeds.
TEST(RemoveOrRotate, ARotationStandsEvenWhenItsQueueingFails) {
  Rig r;
  r.fs.failRemoves = 3;
  r.scheduleFails = {r.dir + ".1"};
  ASSERT_FALSE(r.run());
  EXPECT_TRUE(r.exists(r.dir + ".1"));
  EXPECT_EQ(r.lines.back(),
            "[install] warning: schedule reboot-delete for rotated dir " + r.dir + ".1: queue refused");
}

TEST(RemoveOrRotate, NeitherRemovedNorRotatedQueuesTheDirectoryInPlace) {
  struct Case {
    std::string name;
    bool allSlots;
    bool queueFails;
    std::string err;  // after the quoted directory
    std::string scheduledLine;
  } cases[] = {
      {"all nine slots taken", true, false,
       " (all slots occupied): ", "[install] reboot-delete scheduled for "},
      {"rename fails", false, false, ": ", "[install] reboot-delete scheduled for "},
      {"rename fails, queueing too", false, true, ": ", "[install] warning: schedule reboot-delete for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.fs.failRemoves = 3;
    // The slots stay in fs.held, so the sweep cannot free one and there is nowhere to rotate to.
    if (c.allSlots) r.makeSlots({1, 2, 3, 4, 5, 6, 7, 8, 9});
    base::Error renameErr = base::New("rename refused");
    if (!c.allSlots) r.fs.renameErr = renameErr;
    if (c.queueFails) r.scheduleFails = {r.dir};
    base::Error err = r.run();
    ASSERT_TRUE(err);
    std::string held = "remove " + r.dir + "\\held.dll: The process cannot access the file";
    EXPECT_EQ(err.message(),
              "install: could not remove or rotate stale dir " + base::Quote(r.dir) + c.err + held);
    EXPECT_FALSE(base::Is(err, renameErr)) << "the removal error is the cause, not the rename's";
    EXPECT_EQ(r.clock.Elapsed(), 2s);
    EXPECT_TRUE(r.exists(r.dir + "\\a.dll"));
    // With no rotated copy to queue, the original path is queued, once, even when that queueing is
    // refused.
    EXPECT_EQ(r.scheduled, std::vector<std::string>{r.dir});
    EXPECT_EQ(r.lines.back(), c.scheduledLine + r.dir + (c.queueFails ? ": queue refused" : ""));
    // The cases without slots log four lines. Nine held slots add one line each from the sweep,
    // giving 9 + 4 = 13.
    EXPECT_EQ(r.lines.size(), c.allSlots ? 13u : 4u);
  }
}

TEST(RemoveOrRotate, SlotsNothingHoldsAnyMoreAreRemovedFirst) {
  Rig r;
  r.fs.failRemoves = 3;
  r.makeSlots({1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Slots 2 and 7 still exist but can now be deleted, as if whatever held them had exited.
  r.fs.held.erase(r.dir + ".2");
  r.fs.held.erase(r.dir + ".7");
  ASSERT_FALSE(r.run()) << "nine leaked slots no longer block the install";
  EXPECT_EQ(r.lines[0], r.heldLine(1));
  EXPECT_EQ(r.lines[1], "[install] removed rotated stale dir " + r.dir + ".2");
  // After the sweep both .2 and .7 are free, and the search goes upwards from .1, so .2 wins.
  EXPECT_TRUE(r.exists(r.dir + ".2\\a.dll")) << "the freed slot takes the held directory";
  EXPECT_FALSE(r.exists(r.dir + ".7"));
  EXPECT_EQ(r.scheduled, std::vector<std::string>{r.dir + ".2"});
}

TEST(RemoveRotatedSlots, RemovesWhatItCanAndCountsIt) {
  Rig r;
  r.makeSlots({1, 3});
  r.fs.held.erase(r.dir + ".3");
  // Slot 2 is missing between the two, and slot 3 is still reached, so a gap does not end the
  // sweep. The logger may be null.
  EXPECT_EQ(upgrade::RemoveRotatedSlots(r.fs, r.dir, nullptr), 1);
  EXPECT_TRUE(r.exists(r.dir + ".1"));
  EXPECT_FALSE(r.exists(r.dir + ".3"));
  EXPECT_TRUE(r.exists(r.dir)) << "the directory itself is not a slot";
  // Slot 1 is still held and slot 3 is already gone; a missing slot is not counted as removed.
  EXPECT_EQ(upgrade::RemoveRotatedSlots(r.fs, r.dir, nullptr), 0);
}

TEST(FindFreeRotationSlot, FirstSlotThatDoesNotExist) {
  struct Case {
    std::string name;
    std::vector<int> present;
    std::vector<int> denied;
    // The highest slot number tried; 0 leaves no candidate, so the result is empty.
    int count;
    std::string want;  // suffix, "" for none
  } cases[] = {
      {"none present", {}, {}, 9, ".1"},
      {"gap", {1, 2, 4}, {}, 9, ".3"},
      {"a slot that cannot be examined is taken", {}, {1}, 9, ".2"},
      {"all taken", {1, 2, 3}, {}, 3, ""},
      {"a tenth is never looked at", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 9, ""},
      {"no slots", {}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (int k : c.present) r.makeSlots({k});
    // A denied slot is not created on disk. Its Stat error alone has to make it count as taken,
    // since something that cannot be examined may still be there.
    for (int k : c.denied) r.fs.deniedStat.insert(base::Sprintf("%s.%d", r.dir, k));
    std::string got = upgrade::findFreeRotationSlot(r.fs, r.dir, c.count);
    EXPECT_EQ(got, c.want.empty() ? "" : r.dir + c.want);
  }
  // A file in a slot's place takes it too.
  Rig r;
  auto f = r.scratch.fs().Create(r.dir + ".1", host::CreateMode::Exclusive);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(upgrade::findFreeRotationSlot(r.fs, r.dir, 9), r.dir + ".2");
}

}  // namespace
