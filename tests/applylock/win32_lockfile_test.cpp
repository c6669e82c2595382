// The apply lock file on Windows (and under Wine): share mode 0 excludes a second
// process, the wait gives up after its 5 s cap naming the file, the file is reused,
// a widened DACL is re-protected where the system keeps DACLs, and a link planted at
// the lock path is refused untouched.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "applylock/applylock.h"
#include "applylock/lockfile.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "host/fs_scratch.h"
#include "securefolders/sddl.h"
#include "securefolders/securedir.h"
#include "test_tempdir.h"

namespace {

using namespace std::chrono_literals;

bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

constexpr const char* kNoAcls =
    "Wine does not store owners or DACLs (SetSecurityInfo succeeds and changes nothing)";

// The environment variables that turn this test program into a lock holder.
constexpr const wchar_t* kHoldPath = L"KV_LOCKHOLD_PATH";
constexpr const wchar_t* kHoldReady = L"KV_LOCKHOLD_READY";
constexpr const wchar_t* kHoldRelease = L"KV_LOCKHOLD_RELEASE";

std::wstring env(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

// Started with KV_LOCKHOLD_PATH set, this program takes the lock, signals the ready
// event, holds the lock until the release event (or a minute has passed) and exits
// before any test runs.
[[maybe_unused]] const bool kIsHolder = [] {
  std::wstring path = env(kHoldPath);
  if (path.empty()) return false;
  auto lock = applylock::TryLockFile(base::utf8::Narrow(path));
  if (!lock) ExitProcess(3);
  base::win::UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, env(kHoldReady).c_str()));
  base::win::UniqueHandle done(OpenEventW(SYNCHRONIZE, FALSE, env(kHoldRelease).c_str()));
  if (!ready || !done) ExitProcess(4);
  SetEvent(ready.get());
  WaitForSingleObject(done.get(), 60000);
  lock->Release();
  ExitProcess(0);
}();

// A second process (this program again) that holds the lock at lockPath.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lockPath) {
    std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    std::wstring readyName = L"Local\\kv-lockhold-ready-" + tag,
                 releaseName = L"Local\\kv-lockhold-release-" + tag;
    ready_.reset(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    release_.reset(CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
    SetEnvironmentVariableW(kHoldPath, base::utf8::Widen(lockPath).c_str());
    SetEnvironmentVariableW(kHoldReady, readyName.c_str());
    SetEnvironmentVariableW(kHoldRelease, releaseName.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      process_.reset(pi.hProcess);
      base::win::UniqueHandle thread(pi.hThread);  // not needed
    }
    for (const wchar_t* n : {kHoldPath, kHoldReady, kHoldRelease}) SetEnvironmentVariableW(n, nullptr);
  }
  // Whether the holder took the lock (it exits if it cannot).
  bool Ready() {
    if (!process_) return false;
    HANDLE both[] = {ready_.get(), process_.get()};
    return WaitForMultipleObjects(2, both, FALSE, 30000) == WAIT_OBJECT_0;
  }
  // Lets the holder release and waits for it to end; its exit code.
  DWORD Finish() {
    SetEvent(release_.get());
    DWORD code = 255;
    if (process_ && WaitForSingleObject(process_.get(), 30000) == WAIT_OBJECT_0)
      GetExitCodeProcess(process_.get(), &code);
    return code;
  }
  ~LockHolder() {
    if (process_) {
      SetEvent(release_.get());
      if (WaitForSingleObject(process_.get(), 30000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 1);
    }
  }

 private:
  base::win::UniqueHandle ready_;
  base::win::UniqueHandle release_;
  base::win::UniqueHandle process_;
};

TEST(ApplyLock, ASecondProcessIsExcludedUntilItReleases) {
  testutil::TempDir tmp;
  const std::string install = tmp.path() + "\\Kestrova";
  const std::string lockPath = applylock::ApplyLockPath(install);
  LockHolder holder(lockPath);
  ASSERT_TRUE(holder.Ready()) << "the second process did not take the lock";

  auto once = applylock::TryLockFile(lockPath);
  ASSERT_FALSE(once);
  EXPECT_TRUE(base::Is(once.error(), applylock::ErrLockHeld));
  EXPECT_EQ(base::SysCode(once.error()), 0u);  // %v: the system error is text, not wrapped
  EXPECT_EQ(once.error().message(), "updatesig: the lock file is held by another handle: " + lockPath + ": " +
                                        base::FromSysCode(ERROR_SHARING_VIOLATION).message());

  // The one real wait of this suite: the cross-process lock cannot be faked.
  auto start = std::chrono::steady_clock::now();
  auto waited = applylock::AcquireApplyLock(install, applylock::TryLockFile, base::SystemClock(), 10s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), applylock::ErrApplyInProgress));
  EXPECT_EQ(waited.error().message(),
            "updatesig: another install or update is already in progress (" + base::Quote(lockPath) + ")");
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 8s);

  EXPECT_EQ(holder.Finish(), 0u);
  auto mine = applylock::AcquireApplyLock(install, applylock::TryLockFile, base::SystemClock(), 0s);
  ASSERT_TRUE(mine) << mine.error().message();
}

TEST(TryLockFile, OneHandleAtATimeReleasedOnceFileKept) {
  testutil::TempDir tmp;
  const std::string lockPath = tmp.path() + "\\Kestrova.apply.lock";
  auto first = applylock::TryLockFile(lockPath);
  ASSERT_TRUE(first) << first.error().message();
  // Share mode 0 holds against this process's own second open too.
  auto second = applylock::TryLockFile(lockPath);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), applylock::ErrLockHeld));
  {
    applylock::ApplyLock moved = std::move(*first);  // closes as it ends; first now holds nothing
  }
  auto again = applylock::TryLockFile(lockPath);
  ASSERT_TRUE(again) << again.error().message();
  first->Release();  // must not close the handle that now belongs to again
  EXPECT_FALSE(applylock::TryLockFile(lockPath)) << "the second holder's handle was closed";
  again->Release();
  // The lock file stays for the next run.
  EXPECT_NE(GetFileAttributesW(base::utf8::Widen(lockPath).c_str()), INVALID_FILE_ATTRIBUTES);

  auto noFolder = applylock::TryLockFile(tmp.path() + "\\missing\\Kestrova.apply.lock");
  ASSERT_FALSE(noFolder);
  EXPECT_FALSE(base::Is(noFolder.error(), applylock::ErrLockHeld));
  EXPECT_EQ(base::SysCode(noFolder.error()), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(noFolder.error().message(), "open lock file " + tmp.path() + "\\missing\\Kestrova.apply.lock: " +
                                            base::FromSysCode(ERROR_PATH_NOT_FOUND).message());
}

std::string daclOf(const std::string& path) {
  base::win::UniqueLocal<void> sd;
  if (GetNamedSecurityInfoW(base::utf8::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, sd.put()) != ERROR_SUCCESS) {
    return "";
  }
  base::win::UniqueLocal<wchar_t> s;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.get(), SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, s.put(), nullptr)) {
    return "";
  }
  return base::utf8::Narrow(s.get());
}

// A link planted at the lock path is refused before anything changes: the lock is not
// taken and the link's target keeps its content and access rules (the latter checked
// where the system keeps them).
struct PlantedLink {
  const char* name;
  bool hard;   // a second name of the target rather than a symbolic link
  bool toDir;  // the link leads to a directory
  // Wine shows a hard link, and reports a Unix symlink to a directory as a reparse
  // point; a Unix symlink to a file it follows whatever the flags and reports as the
  // plain file it leads to, so that refusal shows on Windows only.
  bool wineShows;
};

void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.name; }

class LinkAtLockPath : public testing::TestWithParam<PlantedLink> {};

TEST_P(LinkAtLockPath, IsRefusedAndItsTargetLeftAlone) {
  const PlantedLink& c = GetParam();
  if (onWine() && !c.wineShows)
    GTEST_SKIP() << "Wine follows a Unix symlink to a file and shows a plain file";
  hosttest::Scratch s;
  const std::string target = s.Path("target"), lockPath = s.Path("Kestrova.apply.lock");
  const std::filesystem::path wideTarget(base::utf8::Widen(target));
  if (c.toDir) {
    ASSERT_TRUE(CreateDirectoryW(wideTarget.c_str(), nullptr));
  } else {
    std::ofstream(wideTarget) << "keep";
  }
  if (c.hard) {
    ASSERT_TRUE(CreateHardLinkW(base::utf8::Widen(lockPath).c_str(), wideTarget.c_str(), nullptr))
        << GetLastError();
  } else if (std::string why = s.Symlink(target, lockPath); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string daclBefore = daclOf(target);

  auto lock = applylock::TryLockFile(lockPath);
  ASSERT_FALSE(lock) << "the lock was taken through the link";
  EXPECT_FALSE(base::Is(lock.error(), applylock::ErrLockHeld));
  EXPECT_EQ(lock.error().message(),
            "lock file " + lockPath + " is not a plain file (directory, link or reparse point)");
  if (!c.toDir) {
    EXPECT_EQ(testutil::ReadFile(wideTarget), "keep");
  }
  EXPECT_EQ(daclOf(target), daclBefore);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinkAtLockPath,
                         testing::Values(PlantedLink{"HardLinkToFile", true, false, true},
                                         PlantedLink{"SymlinkToDirectory", false, true, true},
                                         PlantedLink{"SymlinkToFile", false, false, false}),
                         [](const testing::TestParamInfo<PlantedLink>& i) { return i.param.name; });

TEST(TryLockFile, AWidenedLockFileIsReprotected) {
  if (onWine()) GTEST_SKIP() << kNoAcls;
  testutil::TempDir tmp;
  const std::string lockPath = tmp.path() + "\\Kestrova.apply.lock";
  auto first = applylock::TryLockFile(lockPath);
  ASSERT_TRUE(first) << first.error().message();
  first->Release();
  EXPECT_TRUE(securefolders::AdminOnlySDDL(daclOf(lockPath))) << daclOf(lockPath);

  // Someone widened it between runs: Everyone may write, inheritance on.
  base::win::UniqueLocal<void> open;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1,
                                                                   open.put(), nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(open.get(), &present, &dacl, &defaulted));
  std::wstring w = base::utf8::Widen(lockPath);
  ASSERT_EQ(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_FALSE(securefolders::AdminOnlySDDL(daclOf(lockPath))) << daclOf(lockPath);

  auto again = applylock::TryLockFile(lockPath);
  ASSERT_TRUE(again) << again.error().message();
  again->Release();
  EXPECT_TRUE(securefolders::AdminOnlySDDL(daclOf(lockPath))) << daclOf(lockPath);
}

TEST(HandleLockFile, ReadsWhatItWrites) {
  testutil::TempDir tmp;
  std::wstring path = base::utf8::Widen(tmp.path() + "\\f.lock");
  base::win::UniqueFileHandle h(CreateFileW(path.c_str(), GENERIC_READ | WRITE_DAC | READ_CONTROL, 0, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h);
  applylock::HandleLockFile f(h.get());
  base::Error set = f.SetProtectedDACL(securefolders::kLockFileSDDL);
  auto sddl = f.SDDL();
  base::Error bad = f.SetProtectedDACL("not sddl");
  h.reset();
  EXPECT_FALSE(set) << set.message();
  EXPECT_TRUE(bad);
  ASSERT_TRUE(sddl) << sddl.error().message();
  if (onWine()) GTEST_SKIP() << kNoAcls << "; read back: " << *sddl;
  EXPECT_EQ(*sddl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

}  // namespace
