// The Windows holder scan and termination. Wine's Restart Manager lists nobody, so the
// record handling runs against a scripted set of the four calls; the termination runs
// for real against started copies of the child test program.
#include "processes/win32_holders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "fakes/test_tempdir.h"
#include "host/fs.h"
#include "processes/holders.h"
#include "processes/terminate.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The returned length bounds the view, so the buffer's unused tail never reaches Narrow. Dir then
// drops the program name, leaving the folder where kv_runchild.exe is expected.
std::string testExeDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return base::winpath::Dir(base::utf8::Narrow(std::wstring_view(self, n)));
}

// A running child ("sleep 60000"), ended when the test is over.
struct Child {
  base::win::UniqueHandle process;
  base::win::UniqueHandle thread;
  DWORD pid = 0;

  Child() {
    // The path is quoted in the command line because it may contain spaces. CreateProcessW may
    // write to that buffer, so it gets cmd.data() from a modifiable string, not a literal.
    std::wstring program = base::utf8::Widen(base::winpath::Join(testExeDir(), "kv_runchild.exe"));
    std::wstring cmd = L"\"" + program + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
      // Ownership passes to the struct. While the process handle is open Windows doesn't give the
      // number to another process, so pid keeps meaning this child even after it ends. If the
      // start fails, pid stays 0 and the tests stop at their first assertion.
      process.reset(pi.hProcess);
      thread.reset(pi.hThread);
      pid = pi.dwProcessId;
    }
  }
  ~Child() {
    if (running()) TerminateProcess(process.get(), 0);
  }
  // A zero timeout makes this a poll: WAIT_TIMEOUT means the process hasn't ended. An empty handle
  // gives a different result and so counts as not running.
  bool running() const { return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT; }
  DWORD exitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
  }
  // A failed query becomes an empty string, so tests that compare against it also check that it
  // isn't empty.
  std::string image() const {
    auto p = processes::ProcessImagePath(process.get());
    return p ? *p : "";
  }
};

// A folder with a few files for the scan to register.
struct Tree {
  testutil::TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it.
  std::string dir = base::winpath::Join(tmp.path(), "K");
  Tree() {
    std::filesystem::create_directories(dir + "\\app");
    std::ofstream(dir + "\\data.bin") << "d";
    std::ofstream(dir + "\\app\\Kestrova.exe") << "e";
  }
};

// Copies at most n - 1 characters and writes no terminator; it relies on dst being zeroed already,
// as record does with r{}. With n = 4, "Setup" becomes "Set" followed by the existing zero.
void copyName(WCHAR* dst, size_t n, const std::wstring& s) {
  for (size_t i = 0; i < s.size() && i + 1 < n; ++i) dst[i] = s[i];
}

RM_PROCESS_INFO record(DWORD pid, const std::wstring& app, const std::wstring& service) {
  RM_PROCESS_INFO r{};
  r.Process.dwProcessId = pid;
  copyName(r.strAppName, CCH_RM_MAX_APP_NAME + 1, app);
  copyName(r.strServiceShortName, CCH_RM_MAX_SVC_NAME + 1, service);
  return r;
}

// The four calls, scripted: StartSession and RegisterResources answer fixed codes and
// GetList answers from a list of passes; what was asked is recorded.
struct FakeRm {
  DWORD startRc = 0;
  DWORD registerRc = 0;
  // One entry per GetList pass: the result and the records (written when they fit).
  struct Pass {
    DWORD rc;
    std::vector<RM_PROCESS_INFO> records;
    // Lets a pass claim a different count from the records it wrote: one record with 50 here
    // reports 50 entries while only the first was filled in.
    UINT reportCount = 0;  // written to *count when not 0 (a misbehaving count)
  };
  std::vector<Pass> passes;
  std::vector<std::string> registered;
  int getListCalls = 0;
  int ended = 0;

  processes::RestartManagerLookup lookup() {
    // The lookup and the calls it hands out all capture this, so the FakeRm must outlive their
    // use.
    return [this]() -> base::Result<processes::RestartManagerCalls> {
      processes::RestartManagerCalls c;
      c.StartSession = [this](DWORD* session, DWORD flags, WCHAR*) {
        EXPECT_EQ(flags, 0u);
        *session = 7;
        return startRc;
      };
      c.RegisterResources = [this](DWORD session, UINT n, LPCWSTR* files, UINT apps, RM_UNIQUE_PROCESS*,
                                   UINT services, LPCWSTR*) {
        EXPECT_EQ(session, 7u);
        EXPECT_EQ(apps + services, 0u);
        // Appends, so the list covers every RegisterResources call in order, even if the files
        // arrive in several batches.
        for (UINT i = 0; i < n; ++i) registered.push_back(base::utf8::Narrow(files[i]));
        return registerRc;
      };
      c.GetList = [this](DWORD, UINT* needed, UINT* count, RM_PROCESS_INFO* info, DWORD*) -> DWORD {
        // The index is clamped to the last pass, which then repeats: with one scripted pass, calls
        // one to four all read entry 0. With no passes at() throws, so a test that leaves the list
        // empty must not get as far as GetList.
        const Pass& p = passes.at(std::min<size_t>(getListCalls++, passes.size() - 1));
        *needed = static_cast<UINT>(p.records.size());
        // Other results leave count and the array untouched and report only how many records are
        // needed.
        if (p.rc == ERROR_SUCCESS) {
          EXPECT_GE(*count, p.records.size());
          for (size_t i = 0; i < p.records.size(); ++i) info[i] = p.records[i];
          *count = p.reportCount ? p.reportCount : static_cast<UINT>(p.records.size());
        }
        return p.rc;
      };
      c.EndSession = [this](DWORD session) {
        EXPECT_EQ(session, 7u);
        ++ended;
        return DWORD(0);
      };
      return c;
    };
  }
};

TEST(RestartManagerHolders, RecordsBecomeHoldersWithoutZeroAndSelf) {
  Tree t;
  Child child;
  ASSERT_NE(child.pid, 0u);
  FakeRm rm;
  // The first pass holds three blank records only to make the needed count 3; the second then
  // delivers three real ones into the array sized from it.
  rm.passes = {{ERROR_MORE_DATA, {{}, {}, {}}},
               {ERROR_SUCCESS,
                {record(0, L"Idle", L""), record(GetCurrentProcessId(), L"Setup", L""),
                 record(child.pid, L"Runner", L"runsvc")}}};

  auto r =
      processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), t.dir, rm.lookup());

  ASSERT_TRUE(r) << r.error().message();
  // Three records come in; number 0 and the test's own process are dropped, which leaves the
  // child.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].PID, child.pid);
  EXPECT_EQ((*r)[0].AppName, "Runner");
  EXPECT_EQ((*r)[0].ServiceName, "runsvc");
  EXPECT_EQ((*r)[0].ImagePath, child.image());
  EXPECT_FALSE((*r)[0].ImagePath.empty());
  // The program is registered ahead of data.bin although it lies a folder deeper: modules go
  // first.
  EXPECT_THAT(rm.registered, ElementsAre(t.dir + "\\app\\Kestrova.exe", t.dir + "\\data.bin"));
  EXPECT_EQ(rm.getListCalls, 2);
  // The session is ended once, after both list passes.
  EXPECT_EQ(rm.ended, 1);
}

// A process number nobody has: the holder is still reported, without an image path.
TEST(RestartManagerHolders, UnopenableProcessHasNoImagePath) {
  Tree t;
  FakeRm rm;
  // The call claims more records than the array holds: only the array is read.
  rm.passes = {{ERROR_MORE_DATA, {{}}}, {ERROR_SUCCESS, {record(0xFFFFFF00, L"", L"")}, 50}};
  auto r =
      processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), t.dir, rm.lookup());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].PID, 0xFFFFFF00u);
  EXPECT_EQ((*r)[0].ImagePath, "");
  // The record has no application name, so the number appears in its place as well as in the
  // parentheses.
  EXPECT_EQ((*r)[0].String(), "PID 4294967040 (PID 4294967040)");
}

TEST(RestartManagerHolders, AListThatKeepsGrowingGivesNobodyAfterFourPasses) {
  Tree t;
  FakeRm rm;
  // The single pass repeats for every call, so the list never fits. The result is an empty
  // success, not an error, and the session is still ended.
  rm.passes = {{ERROR_MORE_DATA, {{}, {}}}};
  auto r =
      processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), t.dir, rm.lookup());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rm.getListCalls, 4);
  EXPECT_EQ(rm.ended, 1);
}

// Goes through the steps in order: starting the session, registering, listing, and finally a
// lookup that yields no calls at all. Once a session has started, a later failure must still end
// it exactly once.
TEST(RestartManagerHolders, FailuresCarryTheResultCode) {
  Tree t;
  {
    FakeRm rm;
    rm.startRc = 5;
    auto r =
        processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), t.dir, rm.lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "RmStartSession: error 5");
    EXPECT_EQ(rm.ended, 0);  // no session to end
  }
  {
    FakeRm rm;
    rm.registerRc = 87;
    auto r =
        processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), t.dir, rm.lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "RmRegisterResources: error 87");
    EXPECT_EQ(rm.ended, 1);
  }
  {
    FakeRm rm;
    rm.passes = {{ERROR_ACCESS_DENIED, {}}};
    auto r =
        processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), t.dir, rm.lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "RmGetList: error 5");
    EXPECT_EQ(rm.ended, 1);
  }
  {
    auto r = processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), t.dir,
                                              []() -> base::Result<processes::RestartManagerCalls> {
                                                return base::New("RmStartSession: not found");
                                              });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rstrtmgr.dll unavailable: RmStartSession: not found");
  }
}

TEST(RestartManagerHolders, EmptyFolderStartsNoSession) {
  testutil::TempDir tmp;
  FakeRm rm;
  // Acts as a tripwire: if a session were started for the empty folder, code 5 would turn the
  // result into an error and the first assertion would fail.
  rm.startRc = 5;
  auto r = processes::restartManagerHoldersWith(*host::NativeFileSystem(), base::SystemClock(), tmp.path(),
                                            rm.lookup());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(rm.registered.empty());
}

// The system's own Restart Manager is found and answers (Wine's lists nobody).
TEST(RestartManagerHolders, SystemRestartManagerAnswers) {
  Tree t;
  auto r = processes::RestartManagerHolders(*host::NativeFileSystem(), base::SystemClock(), t.dir);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(TerminateHolder, EndsTheProcessWhenItStillRunsTheSameImage) {
  Child child;
  ASSERT_TRUE(child.running());
  // The path is lower-cased on purpose, so the guard has to match the running image without regard
  // to case.
  std::string image = base::winpath::ToLowerASCII(child.image());
  ASSERT_FALSE(image.empty());

  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(processes::TerminateHolder({child.pid, "Runner", image, ""}));
  // The check polls without waiting, so the process must already be gone when TerminateHolder
  // returns.
  EXPECT_FALSE(child.running());
  // TerminateHolder ends with code 1 and the Child destructor with 0, so the code shows which of
  // them did it.
  EXPECT_EQ(child.exitCode(), 1u);
}

TEST(TerminateHolder, WithoutImagePathEndsWithoutTheGuard) {
  Child child;
  ASSERT_TRUE(child.running());
  ASSERT_FALSE(processes::TerminateHolder({child.pid, "", "", ""}));
  EXPECT_FALSE(child.running());
}

// The number now belongs to another program: nothing is ended.
TEST(TerminateHolder, ReusedNumberIsLeftRunning) {
  Child child;
  ASSERT_TRUE(child.running());
  // The child runs kv_runchild.exe, so this path can't match and stands for the program that had
  // the number earlier.
  const std::string was = "C:\\Program Files\\Kestrova\\Kestrova.exe";
  base::Error err = processes::TerminateHolder({child.pid, "Kestrova", was, ""});
  EXPECT_EQ(err.message(),
            "PID " + std::to_string(child.pid) + " is no longer " + was + " (PID reuse guard)");
  EXPECT_TRUE(child.running());
}

// The first two are refused by number alone, with no image path given. The third gets past those
// checks and fails at opening; only the start of its message is compared because the system's
// error text follows.
TEST(TerminateHolder, RefusesZeroAndSelfAndReportsAnUnopenableProcess) {
  EXPECT_EQ(processes::TerminateHolder({0, "", "", ""}).message(), "refusing to terminate PID 0");
  DWORD self = GetCurrentProcessId();
  EXPECT_EQ(processes::TerminateHolder({self, "", "", ""}).message(),
            "refusing to terminate PID " + std::to_string(self));
  EXPECT_THAT(processes::TerminateHolder({0xFFFFFF00, "", "", ""}).message(),
              HasSubstr("open PID 4294967040: "));
}

TEST(ImagePathQuery, OwnProcessIsThisProgram) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto image = processes::ProcessImagePath(GetCurrentProcess());
  ASSERT_TRUE(image) << image.error().message();
  // Compared without case, since the two Windows calls may spell the same path differently.
  EXPECT_TRUE(base::winpath::EqualFoldASCII(*image, base::utf8::Narrow(std::wstring_view(self, n))))
      << *image;
}

TEST(EnableDebugPrivilege, PrivilegeIsEnabledAfterwards) {
  processes::enableDebugPrivilege();
  base::win::UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  LUID debug{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &debug));
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail; it only fills in size, which the
  // second call needs for the variable-length list.
  GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
  std::vector<char> buf(size);
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenPrivileges, buf.data(), size, &size));
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf.data());
  // Stays false when the token doesn't hold the privilege at all, so that fails the test just like
  // a privilege that is present but disabled.
  bool enabled = false;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
    // A LUID has two halves and no comparison operator, so both are compared.
    if (p.Luid.LowPart == debug.LowPart && p.Luid.HighPart == debug.HighPart) {
      enabled = p.Attributes & SE_PRIVILEGE_ENABLED;
    }
  }
  EXPECT_TRUE(enabled);
}

}  // namespace

namespace {

// The folder of this test holds this test and the child: the child ends, this test runs on.
TEST(EndProcessesUnder, EndsTheFolderProcessesButNeverItself) {
  Child child;
  ASSERT_TRUE(child.running());
  std::vector<std::string> log;
  // The log callback captures by reference and runs during this call, so log only has to live
  // until it returns.
  processes::EndProcessesUnder(testExeDir(),
                               processes::SystemTerminator(host::NativeFileSystem(), base::SystemClock(),
                                                           [&](const std::string& l) { log.push_back(l); }));
  // Termination may complete a little after the call, so the child gets up to five seconds to end.
  EXPECT_EQ(WaitForSingleObject(child.process.get(), 5000), WAIT_OBJECT_0);
  // The text ends in " (" so that a longer number with the same first digits can't match; rfind
  // with position 0 tests for a prefix. The trailing space in the killing line does the same,
  // keeping 12 from matching 123.
  const std::string self = base::Sprintf("[uninstall] not ending process %d (", GetCurrentProcessId());
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
    return l.rfind(self, 0) == 0;
  })) << testing::PrintToString(log);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
    return l.rfind(base::Sprintf("[uninstall] killing process %d ", child.pid), 0) == 0;
  })) << testing::PrintToString(log);
}

}  // namespace
