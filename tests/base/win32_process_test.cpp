// Windows-only behaviour of the program runner: the quoting of the program's own path,
// the path callers use when the system directory cannot be resolved, and children that
// end with a killed parent.
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/fmt.h"
#include "base/process.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/winpath.h"

namespace base {
namespace {

std::string testExeDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return winpath::Dir(utf8::Narrow(std::wstring_view(self, n)));
}

// A program under a folder with spaces receives exactly its own arguments: the first
// word of the command line must not split at the space.
TEST(Win32ProgramRunner, ProgramPathWithSpaces) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "kv runner spaced" / "Program Files";
  std::filesystem::create_directories(dir);
  std::string program = winpath::Join(dir.string(), "kv runchild copy.exe");
  ASSERT_TRUE(CopyFileW(utf8::Widen(winpath::Join(testExeDir(), "kv_runchild.exe")).c_str(),
                        utf8::Widen(program).c_str(), FALSE));
  auto r = SystemRunner()->Run(
      Context::Background(),
      {.program = program, .args = {"args", "one", "two words"}, .capture = Capture::Stdout});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, std::string("one\0two words\0", 14));
  std::filesystem::remove_all(dir.parent_path());
}

TEST(Win32ProgramRunner, UnavailableSystemDirectoryFailsToStart) {
  std::string program = "\\\\?\\unavailable-system-directory\\sc.exe";
  auto r = SystemRunner()->Run(Context::Background(), {.program = program});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("start " + program + ": ", 0), 0u) << r.error().message();
  EXPECT_NE(SysCode(r.error()), 0u);
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The process id of parent's kv_runchild.exe (not its console host), or 0.
DWORD childOf(DWORD parent) {
  OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (e.th32ParentProcessID == parent && _wcsicmp(e.szExeFile, L"kv_runchild.exe") == 0)
      return e.th32ProcessID;
  }
  return 0;
}

// Ends a process at the end of a scope, so that a failed check leaves nothing running.
struct EndsProcess {
  HANDLE h;
  ~EndsProcess() {
    if (h) TerminateProcess(h, 9);
  }
};

// Setup killed while a probe runs: the probe's job closes with Setup's handles and ends
// it, also when Setup itself sits in a job (the probe breaks away from it into its own
// where that job allows it, as Windows 7 needs; Wine cannot show which of the two
// happened, since it neither reports the flags of a process's own job nor refuses
// nested jobs). A program started to outlive Setup runs on, and is seen alive after the
// parent's end by answering a file the test creates only then.
TEST(Win32ProgramRunner, AKilledParentTakesItsChildAlong) {
  struct Case {
    const char* name;
    bool outlive;
    bool parentInJob;
  } cases[] = {
      {"probe", false, false},
      {"outlives Setup", true, false},
      {"probe of a Setup in a job that lets children break away", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = Sprintf("kv-runner-%d-%d", static_cast<uint64_t>(GetCurrentProcessId()), ++n);
    std::wstring started = utf8::Widen(tag + "-started"), alive = utf8::Widen(tag + "-alive");
    OwnedHandle startedEv(CreateEventW(nullptr, TRUE, FALSE, started.c_str()));
    OwnedHandle aliveEv(CreateEventW(nullptr, TRUE, FALSE, alive.c_str()));
    std::filesystem::path go = std::filesystem::temp_directory_path() / (tag + "-go");

    std::wstring cmd = L"\"" + utf8::Widen(winpath::Join(testExeDir(), "kv_runparent.exe")) + L"\" " +
                       (c.outlive ? L"--outlive " : L"") + L"\"" +
                       utf8::Widen(winpath::Join(testExeDir(), "kv_runchild.exe")) + L"\" signal " + started +
                       L" waitfile \"" + go.wstring() + L"\" signal " + alive;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    OwnedHandle parent(pi.hProcess), parentThread(pi.hThread);
    EndsProcess endParent{parent.get()};
    OwnedHandle setupJob;
    if (c.parentInJob) {
      setupJob.reset(CreateJobObjectW(nullptr, nullptr));
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
      ASSERT_TRUE(
          SetInformationJobObject(setupJob.get(), JobObjectExtendedLimitInformation, &info, sizeof info));
      ASSERT_TRUE(AssignProcessToJobObject(setupJob.get(), parent.get()));
    }
    ResumeThread(parentThread.get());
    ASSERT_EQ(WaitForSingleObject(startedEv.get(), 30000), WAIT_OBJECT_0);
    DWORD childPid = childOf(pi.dwProcessId);
    ASSERT_NE(childPid, 0u);
    OwnedHandle child(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, childPid));
    ASSERT_TRUE(child);
    EndsProcess endChild{child.get()};
    ASSERT_TRUE(TerminateProcess(parent.get(), 9));
    ASSERT_EQ(WaitForSingleObject(parent.get(), 30000), WAIT_OBJECT_0);
    if (!c.outlive) {
      EXPECT_EQ(WaitForSingleObject(child.get(), 30000), WAIT_OBJECT_0) << "the probe outlived its parent";
    } else {
      { std::ofstream(go) << "go"; }
      HANDLE either[2] = {aliveEv.get(), child.get()};
      // It answers and then ends on its own: the answer is what counts.
      WaitForMultipleObjects(2, either, FALSE, 30000);
      EXPECT_EQ(WaitForSingleObject(aliveEv.get(), 0), WAIT_OBJECT_0) << "the child ended with its parent";
      std::filesystem::remove(go);
    }
  }
}

}  // namespace
}  // namespace base
