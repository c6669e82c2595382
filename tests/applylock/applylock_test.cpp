// The apply lock's wait: polls at most every 100 ms, gives up after the clamped
// timeout naming the lock file, stops at once on other errors; the held lock's one
// owner releases it exactly once; and the re-protection of a widened lock file.
#include "applylock/applylock.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "securefolders/securedir.h"

namespace {

using namespace std::chrono_literals;
using applylock::ErrApplyInProgress;
using applylock::ErrLockHeld;

const std::string kInstall = "C:\\Program Files\\Kestrova";
const std::string kLockPath = "C:\\Program Files\\Kestrova.apply.lock";

// A lock that is held by someone else for the first heldAttempts attempts.
struct FakeLock {
  explicit FakeLock(int held = 0) : heldAttempts(held) {}

  int heldAttempts;   // -1: held for ever
  base::Error other;  // returned instead, when set
  int attempts = 0;
  int releases = 0;
  std::vector<std::string> paths;

  applylock::LockPrimitive primitive() {
    return [this](const std::string& path) -> base::Result<applylock::ApplyLock> {
      ++attempts;
      paths.push_back(path);
      if (other) return other;
      if (heldAttempts < 0 || attempts <= heldAttempts) {
        return base::Errorf("%w: %s: %v", ErrLockHeld, path, base::New("sharing violation"));
      }
      return applylock::ApplyLock([this] { ++releases; });
    };
  }
};

base::Duration sum(const std::vector<base::Duration>& v) {
  base::Duration s{0};
  for (auto d : v) s += d;
  return s;
}

TEST(AcquireApplyLock, HeldLockWaitsTheClampedTimeoutThenNamesTheFile) {
  struct Case {
    base::Duration timeout;
    base::Duration waited;
    int attempts;
    std::vector<base::Duration> slept;  // checked when not empty
  } cases[] = {
      {5s, 5s, 51, {}},
      {10s, 5s, 51, {}},  // the cap holds even when more is asked for
      {250ms, 250ms, 4, {100ms, 100ms, 50ms}},
      {0s, 0s, 1, {}},   // one attempt, no wait
      {-3s, 0s, 1, {}},  // negative counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.timeout));
    base::FakeClock clock;
    FakeLock lock{-1};
    auto r = applylock::AcquireApplyLock(kInstall, lock.primitive(), clock, c.timeout);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrApplyInProgress));
    EXPECT_EQ(r.error().message(),
              "updatesig: another install or update is already in progress (\"C:\\\\Program "
              "Files\\\\Kestrova.apply.lock\")");
    EXPECT_EQ(clock.Elapsed(), c.waited);
    EXPECT_EQ(lock.attempts, c.attempts);
    auto slept = clock.Slept();
    EXPECT_EQ(sum(slept), c.waited);
    for (auto d : slept) EXPECT_LE(d, 100ms);
    if (!c.slept.empty()) {
      EXPECT_EQ(slept, c.slept);
    }
    if (c.waited == 0s) {
      EXPECT_TRUE(slept.empty());
    }
  }
}

TEST(AcquireApplyLock, TakesTheLockOnceFreedAndHandsItOverHeld) {
  base::FakeClock clock;
  FakeLock lock{3};
  {
    auto r = applylock::AcquireApplyLock(kInstall + "\\", lock.primitive(), clock, 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lock.attempts, 4);
    EXPECT_EQ(clock.Elapsed(), 300ms);
    EXPECT_EQ(lock.paths.front(), kLockPath);  // cleaned install directory + ".apply.lock"
    EXPECT_TRUE(r->Held());
    EXPECT_EQ(lock.releases, 0);  // the wait itself releases nothing
  }
  EXPECT_EQ(lock.releases, 1);
}

// Whatever way a held lock leaves its owners, it is given back exactly once, and an
// owner that no longer holds it gives back nothing.
TEST(ApplyLock, ReleasedExactlyOnceByItsOneOwner) {
  int first = 0, second = 0;
  {
    applylock::ApplyLock a([&] { ++first; });
    a.Release();
    a.Release();  // a later call must not release a lock someone else may hold by now
    EXPECT_FALSE(a.Held());
    EXPECT_EQ(first, 1);
  }
  EXPECT_EQ(first, 1);  // nor the destructor

  first = 0;
  {
    applylock::ApplyLock a([&] { ++first; });
    applylock::ApplyLock b(std::move(a));
    EXPECT_FALSE(a.Held());
    EXPECT_TRUE(b.Held());
    applylock::ApplyLock c([&] { ++second; });
    c = std::move(b);  // c gives back its own lock first, then holds a's
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 0);
    a.Release();  // moved-from: nothing
    EXPECT_EQ(first, 0);
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  applylock::ApplyLock none(nullptr);
  EXPECT_FALSE(none.Held());
  none.Release();
  EXPECT_FALSE(applylock::ApplyLock().Held());
}

TEST(AcquireApplyLock, OtherErrorsEndTheWaitAtOnce) {
  base::FakeClock clock;
  FakeLock lock;
  lock.other = base::MakePathError("open", kLockPath, base::ErrPermission);
  auto r = applylock::AcquireApplyLock(kInstall, lock.primitive(), clock, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "apply lock \"C:\\\\Program Files\\\\Kestrova.apply.lock\": " + lock.other.message());
  EXPECT_TRUE(base::Is(r.error(), lock.other));
  EXPECT_FALSE(base::Is(r.error(), ErrApplyInProgress));
  EXPECT_EQ(lock.attempts, 1);
  EXPECT_TRUE(clock.Slept().empty());

  auto none = applylock::AcquireApplyLock(kInstall, nullptr, clock, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "updatesig: no lock primitive");
}

// A lock file whose DACL can be read and replaced in memory.
struct FakeLockFile : applylock::LockFile {
  base::Result<std::string> current = std::string();
  base::Error setErr;
  std::vector<std::string> written;
  base::Result<std::string> SDDL() override { return current; }
  base::Error SetProtectedDACL(const std::string& sddl) override {
    written.push_back(sddl);
    return setErr;
  }
};

TEST(ProtectLockFile, LeavesAdminOnlyAloneReprotectsTheRest) {
  const base::Error denied = base::New("Access is denied.");
  struct Case {
    const char* name;
    base::Result<std::string> current;
    base::Error setErr;
    bool wantWrite;
    const char* wantErr;
  } cases[] = {
      {"admin-only already", std::string("D:PAI(A;;FA;;;SY)(A;;FA;;;BA)"), {}, false, nullptr},
      {"widened", std::string("D:AI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)"), {}, true, nullptr},
      {"inherited entries", std::string("D:P(A;ID;FA;;;SY)"), {}, true, nullptr},
      {"unreadable", base::New("read failed"), {}, true, nullptr},
      {"write fails", std::string("D:(A;;FA;;;WD)"), denied, true,
       "protect the apply lock file: Access is denied."},
  };
  for (const auto& c : cases) {
    FakeLockFile f;
    f.current = c.current;
    f.setErr = c.setErr;
    base::Error err = applylock::ProtectLockFile(f);
    if (c.wantErr) {
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
      EXPECT_TRUE(base::Is(err, denied)) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
    if (c.wantWrite) {
      EXPECT_EQ(f.written, std::vector<std::string>{securefolders::kLockFileSDDL}) << c.name;
    } else {
      EXPECT_TRUE(f.written.empty()) << c.name;
    }
  }
}

}  // namespace
