// The token launch for real (Wine, or Windows): the stand-in app is copied under a
// folder with blanks, started with the token of the session's explorer.exe, found again
// by the launched-app search, checked for its command line and current directory, and
// ended. Needs an X display under Wine, where the user's shell (explorer.exe) and the
// app's window need one.
#include <windows.h>
// After windows.h, whose types they use.
#include <winternl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "launch/launch.h"
#include "win32_test_machine.h"

namespace {

namespace fs = std::filesystem;
using base::utf8::Narrow;
using base::win::UniqueHandle;
using namespace std::chrono_literals;

fs::path productTree() { return (testutil::SelfDir() / KV_PRODUCT_TREE_REL).lexically_normal(); }

// The stand-in app copied to "<temp>\kv launch <pid>\Program Files\Kestrova\app",
// removed again at the end.
class AppCopy {
 public:
  AppCopy() {
    root_ = fs::temp_directory_path() / (L"kv launch " + std::to_wstring(GetCurrentProcessId()));
    fs::path dir = root_ / L"Program Files" / L"Kestrova" / L"app";
    fs::create_directories(dir);
    fs::copy_file(productTree() / L"app" / L"Kestrova.exe", dir / L"Kestrova.exe");
    app_ = Narrow((dir / L"Kestrova.exe").wstring());
  }
  ~AppCopy() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& app() const { return app_; }

 private:
  fs::path root_;
  std::string app_;
};

bool hasDisplay() { return GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) != 0; }

// Under Wine the desktop process (explorer.exe) starts when a program first needs the
// desktop window; on Windows the signed-in user's shell is already there. Waits up to
// 15 s for it to be listed.
base::Result<uint32_t> userShell() {
  GetDesktopWindow();
  auto pid = launch::findExplorerPIDForLaunch(launch::SystemCalls());
  for (int i = 0; i < 150 && !pid; ++i) {
    Sleep(100);
    pid = launch::findExplorerPIDForLaunch(launch::SystemCalls());
  }
  return pid;
}

// The command line and current directory the process was started with, read from its
// process parameters (x64 layout: current directory at 0x38, command line at 0x70).
struct StartedWith {
  std::string commandLine, currentDir;
};

std::wstring readRemote(HANDLE process, const UNICODE_STRING& s) {
  std::wstring out(s.Length / sizeof(wchar_t), L'\0');
  SIZE_T got = 0;
  if (!out.empty() && !ReadProcessMemory(process, s.Buffer, out.data(), s.Length, &got))
    return L"<unreadable>";
  return out;
}

base::Result<StartedWith> startedWith(uint32_t pid) {
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return base::New("no NtQueryInformationProcess");
  UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!h) return base::New("OpenProcess failed");
  PROCESS_BASIC_INFORMATION pbi{};
  if (query(h.get(), ProcessBasicInformation, &pbi, sizeof pbi, nullptr) != 0)
    return base::New("query failed");
  PEB peb{};
  SIZE_T got = 0;
  if (!ReadProcessMemory(h.get(), pbi.PebBaseAddress, &peb, sizeof peb, &got))
    return base::New("PEB unreadable");
  unsigned char params[0x80];
  if (!ReadProcessMemory(h.get(), peb.ProcessParameters, params, sizeof params, &got)) {
    return base::New("parameters unreadable");
  }
  UNICODE_STRING dir, cmd;
  memcpy(&dir, params + 0x38, sizeof dir);
  memcpy(&cmd, params + 0x70, sizeof cmd);
  return StartedWith{Narrow(readRemote(h.get(), cmd)), Narrow(readRemote(h.get(), dir))};
}

void endProcess(uint32_t pid) {
  UniqueHandle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  ASSERT_TRUE(h) << "cannot open the launched app to end it: " << GetLastError();
  TerminateProcess(h.get(), 0);
  EXPECT_EQ(WaitForSingleObject(h.get(), 15000), WAIT_OBJECT_0) << "the launched app did not end";
}

TEST(TokenLaunchE2E, StartsTheAppFromAPathWithBlanksAndFindsIt) {
  if (!hasDisplay())
    GTEST_SKIP() << "no X display: under Wine the desktop shell needs one (run under xvfb-run)";
  AppCopy copy;
  auto shell = userShell();
  ASSERT_TRUE(shell) << "no explorer.exe in this session: " << shell.error().message();
  launch::System& sys = launch::SystemCalls();
  {
    // Wine's desktop runs from the system directory, not the Windows directory: the
    // search then takes the session's first explorer.exe.
    auto process = sys.Open(*shell);
    ASSERT_TRUE(process) << process.error().message();
    auto image = (*process)->ImagePath();
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_TRUE(base::winpath::EqualFoldASCII(base::winpath::Base(*image), "explorer.exe")) << *image;
  }

  std::vector<std::string> lines;
  launch::Deps deps{sys, base::SystemClock(), [&](const std::string& l) { lines.push_back(l); }};
  const base::WallTime earliest = base::SystemClock().Now() - launch::kCreationMargin;
  base::Error err = launch::setupLaunchDeElevatedOnce(deps, copy.app());
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(lines.size(), 1u);
  uint32_t pid = 0;
  ASSERT_EQ(sscanf(lines[0].c_str(), "[install] app launched de-elevated (PID %u)", &pid), 1) << lines[0];

  auto found = launch::findLaunchedApp(sys, copy.app(), earliest);
  EXPECT_TRUE(found) << found.error().message();
  if (found) {
    EXPECT_EQ(found->pid, pid) << "the search found another process than the one started";
  }
  auto with = startedWith(pid);
  EXPECT_TRUE(with) << with.error().message();
  if (with) {
    EXPECT_EQ(with->commandLine, "\"" + copy.app() + "\"");
    EXPECT_TRUE(base::winpath::SamePath(with->currentDir, base::winpath::Dir(copy.app())))
        << with->currentDir;
  }
  endProcess(pid);

  // Once ended, it is no longer found.
  found = launch::findLaunchedApp(sys, copy.app(), earliest);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->pid, 0u);
}

// What the shell way and the token way log for a process they started.
std::string shellLine(const launch::Found& f) {
  return f.elevated ? "[launch] app started via shell (PID " + std::to_string(f.pid) +
                          ") but reports ELEVATED — the shell itself is elevated"
                    : "[launch] app started via shell, de-elevated (PID " + std::to_string(f.pid) + ")";
}

// Wine's explorer.exe hands a program given to it to the shell's open verb, as the
// Windows shell does, so the shell way can be watched for real.
TEST(ShellLaunchE2E, TheShellStartsTheAppAndTheObservationFindsIt) {
  if (!hasDisplay())
    GTEST_SKIP() << "no X display: under Wine the desktop shell needs one (run under xvfb-run)";
  AppCopy copy;
  ASSERT_TRUE(userShell());
  std::vector<std::string> lines;
  const base::WallTime earliest = base::SystemClock().Now() - launch::kCreationMargin;
  base::Error err = launch::LaunchViaShell(base::SystemClock(), copy.app(),
                                           [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(err) << err.message();
  auto found = launch::findLaunchedApp(launch::SystemCalls(), copy.app(), earliest);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_NE(found->pid, 0u);
  EXPECT_EQ(lines, std::vector<std::string>{shellLine(*found)});
  endProcess(found->pid);
}

// The production entry points of both variants on this system's release: the Setup
// twin always takes the token way; the post-swap launch asks the shell first before
// Windows 10.
TEST(LaunchE2E, ProductionEntryPoints) {
  if (!hasDisplay())
    GTEST_SKIP() << "no X display: under Wine the desktop shell needs one (run under xvfb-run)";
  AppCopy copy;
  ASSERT_TRUE(userShell());
  std::cout << "this release: the post-swap launch "
            << (launch::ShellLaunchPreferred() ? "asks the shell first" : "takes the token way") << "\n";
  for (bool setupTwin : {true, false}) {
    std::vector<std::string> lines;
    const base::WallTime earliest = base::SystemClock().Now() - launch::kCreationMargin;
    auto log = [&](const std::string& l) { lines.push_back(l); };
    base::Error err = setupTwin ? launch::SetupLaunchDeElevated(base::SystemClock(), copy.app(), log)
                                : launch::LaunchDeElevated(base::SystemClock(), copy.app(), log);
    ASSERT_FALSE(err) << err.message();
    auto found = launch::findLaunchedApp(launch::SystemCalls(), copy.app(), earliest);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_NE(found->pid, 0u);
    std::string want = !setupTwin && launch::ShellLaunchPreferred()
                           ? shellLine(*found)
                           : std::string(setupTwin ? "[install]" : "[apply-update]") +
                                 " app launched de-elevated (PID " + std::to_string(found->pid) + ")";
    EXPECT_EQ(lines, std::vector<std::string>{want}) << (setupTwin ? "setup twin" : "post-swap launch");
    endProcess(found->pid);
  }

  base::Error err = launch::SetupLaunchDeElevated(base::SystemClock(), copy.app() + ".missing", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("app not found at ", 0), 0u) << err.message();
}

}  // namespace
