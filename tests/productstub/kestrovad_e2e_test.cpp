// The stand-in service program under the real service control manager: its verbs,
// the service run with its readiness marker, and the test hooks that later end-to-end
// tests of the installer rely on. Each test works on a copy of the staged product
// tree and on a service name of its own (KESTROVA_SERVICE_NAME), and removes the
// service again whatever happens.
#include <shlobj.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "win32_test_machine.h"

namespace {

namespace fs = std::filesystem;
using base::utf8::Narrow;
using base::utf8::Widen;
using base::win::UniqueFileHandle;
using base::win::UniqueHandle;
using base::win::UniqueScHandle;

// Generous: Wine starts a service process in about a second on a warm server.
constexpr DWORD kServiceWaitMs = 30000;

fs::path productTree() { return (testutil::SelfDir() / KV_PRODUCT_TREE_REL).lexically_normal(); }

// Polls pred every 50 ms until it holds or timeoutMs passes.
bool waitUntil(const std::function<bool()>& pred, DWORD timeoutMs = kServiceWaitMs) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (pred()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(50);
  }
}

struct RunResult {
  DWORD exitCode = 0;
  std::string out;
  std::string err;
};

void drain(HANDLE pipe, std::string* into) {
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) into->append(buf, got);
}

// Runs exe with one argument (no window, output captured), killing it after 60 s as the
// installer would.
RunResult run(const fs::path& exe, const std::wstring& arg) {
  RunResult r;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(outRead.put(), outWrite.put(), &sa, 0) ||
      !CreatePipe(errRead.put(), errWrite.put(), &sa, 0)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return r;
  }
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = outWrite.get();
  si.hStdError = errWrite.get();
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + arg;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi);
  DWORD startErr = GetLastError();
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  outWrite.reset();
  errWrite.reset();
  if (ok) {
    std::thread outReader(drain, outRead.get(), &r.out);
    std::thread errReader(drain, errRead.get(), &r.err);
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << Narrow(cmd) << " ran past 60 s";
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
    }
    GetExitCodeProcess(process.get(), &r.exitCode);
    outReader.join();
    errReader.join();
  } else {
    ADD_FAILURE() << "CreateProcess " << Narrow(cmd) << ": " << startErr;
  }
  return r;
}

std::string firstLine(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct ServiceStatus {
  bool exists = false;
  DWORD openError = 0;
  SERVICE_STATUS_PROCESS st{};
};

ServiceStatus queryService(const std::wstring& name) {
  ServiceStatus s;
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    s.openError = GetLastError();
    return s;
  }
  UniqueScHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!svc) {
    s.openError = GetLastError();
  } else {
    DWORD needed = 0;
    s.exists = QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s.st),
                                    sizeof s.st, &needed) != 0;
  }
  return s;
}

bool isRunning(const ServiceStatus& s) {
  return s.exists && s.st.dwCurrentState == SERVICE_RUNNING && s.st.dwProcessId != 0;
}

struct ServiceConfig {
  DWORD type = 0;
  DWORD start = 0;
  std::wstring binary;
};

std::optional<ServiceConfig> queryConfig(const std::wstring& name) {
  std::optional<ServiceConfig> out;
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return out;
  if (UniqueScHandle svc{OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_CONFIG)}) {
    DWORD needed = 0;
    QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (needed && QueryServiceConfigW(svc.get(), qc, needed, &needed)) {
      out = ServiceConfig{qc->dwServiceType, qc->dwStartType,
                          qc->lpBinaryPathName ? qc->lpBinaryPathName : L""};
    }
  }
  return out;
}

bool startService(const std::wstring& name) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueScHandle svc(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_START) : nullptr);
  return svc && StartServiceW(svc.get(), 0, nullptr);
}

bool stopService(const std::wstring& name) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueScHandle svc(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_STOP) : nullptr);
  SERVICE_STATUS ignored{};
  return svc && ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored);
}

bool processEnded(DWORD pid) {
  UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

// Removes the service whatever state it is in: stop, then end its process if it will
// not stop, then delete. Used on every way out of a test.
void removeServiceHard(const std::wstring& name) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return;
  UniqueScHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (svc) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
    DWORD pid = st.dwProcessId;
    if (st.dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS ignored{};
      ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored);
      bool stopped = waitUntil(
          [&] {
            QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                                 &needed);
            return st.dwCurrentState == SERVICE_STOPPED || (pid && processEnded(pid));
          },
          10000);
      if (!stopped && pid) {
        if (UniqueHandle h{OpenProcess(PROCESS_TERMINATE, FALSE, pid)}) TerminateProcess(h.get(), 1);
      }
    }
    DeleteService(svc.get());
  }
}

struct Marker {
  int64_t schema = 0;
  std::string version;
  int64_t pid = 0;
  std::string startedAt;
};

fs::path markerPath() {
  base::win::UniqueCoTaskMem<wchar_t> raw;
  fs::path p;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, raw.put()))) {
    p = fs::path(raw.get()) / L"Kestrova" / L"state" / L"daemon-ready.json";
  }
  return p;
}

// The marker as the installer reads it, or nothing when it is missing or unreadable.
std::optional<Marker> readMarker() {
  // Shared for delete, as the installer opens it: the service replaces the file by a
  // rename, which a reader without that sharing would make fail.
  UniqueFileHandle f(CreateFileW(markerPath().c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return std::nullopt;
  std::string text(4097, '\0');
  DWORD got = 0;
  BOOL ok = ReadFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  f.reset();
  text.resize(got);
  if (!ok || text.empty() || text.size() > 4096) return std::nullopt;
  auto v = base::json::Parse(text);
  if (!v) return std::nullopt;
  auto obj =
      base::json::Object::From(*v, {"schema", "version", "pid", "startedAt"}, base::json::KeyMatch::Exact,
                               /*refuseUnknown=*/true);
  if (!obj) return std::nullopt;
  auto schema = obj->Int("schema", 1, INT64_MAX);
  auto version = obj->String("version");
  auto pid = obj->Int("pid", 1, UINT32_MAX);
  auto startedAt = obj->String("startedAt");
  if (!schema || !version || !pid || !startedAt) return std::nullopt;
  return Marker{*schema, *version, *pid, *startedAt};
}

// Waits for a marker that names pid.
std::optional<Marker> waitMarkerFor(DWORD pid) {
  std::optional<Marker> m;
  waitUntil([&] {
    m = readMarker();
    return m && m->pid == pid;
  });
  if (m && m->pid != pid) m.reset();
  return m;
}

class KestrovadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    name_ = L"Kestrova Stub Test " + suffix;
    // The verbs honour the variable; the installer clears it, so a test name keeps these
    // runs away from a real "Kestrova Service" in the same prefix.
    SetEnvironmentVariableW(L"KESTROVA_SERVICE_NAME", name_.c_str());
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    dir_ = fs::path(temp) / (L"kv productstub " + suffix);  // a space, as in Program Files
    fs::remove_all(dir_);
    fs::copy(productTree(), dir_, fs::copy_options::recursive);
    exe_ = dir_ / L"kestrovad.exe";
    ASSERT_TRUE(fs::exists(exe_)) << productTree();
  }

  void TearDown() override {
    removeServiceHard(name_);
    SetEnvironmentVariableW(L"KESTROVA_SERVICE_NAME", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void writeHooks(const std::string& json) {
    std::ofstream(dir_ / L"kestrovad.test.json", std::ios::binary) << json;
  }

  // Waits until the service reads RUNNING and returns its process number (0 if never).
  DWORD waitRunning() {
    ServiceStatus s;
    waitUntil([&] { return isRunning(s = queryService(name_)); });
    return isRunning(s) ? s.st.dwProcessId : 0;
  }

  std::wstring name_;
  fs::path dir_;
  fs::path exe_;
};

TEST_F(KestrovadE2E, InstallRunsTheServiceWithAMarkerAndUninstallRemovesIt) {
  RunResult version = run(exe_, L"--version");
  EXPECT_EQ(version.exitCode, 0u) << version.err;
  EXPECT_EQ(firstLine(version.out), KV_PRODUCT_VERSION);

  RunResult install = run(exe_, L"install");
  ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
  auto config = queryConfig(name_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(fs::path(config->binary), fs::path(L"\"" + exe_.wstring() + L"\""));

  DWORD pid = waitRunning();
  ASSERT_NE(pid, 0u) << "the service never reached RUNNING";
  auto marker = waitMarkerFor(pid);
  ASSERT_TRUE(marker) << "no readiness marker naming pid " << pid;
  EXPECT_EQ(marker->schema, 1);
  EXPECT_EQ(marker->version, KV_PRODUCT_VERSION);
  EXPECT_FALSE(marker->startedAt.empty());

  // Installing over a running registration (what an upgrade's re-register does) succeeds
  // and leaves the running instance alone.
  install = run(exe_, L"install");
  EXPECT_EQ(install.exitCode, 0u) << install.out << install.err;
  EXPECT_EQ(queryService(name_).st.dwProcessId, pid);

  // A restart is a new instance: a new marker with a different startedAt.
  ASSERT_TRUE(stopService(name_));
  ASSERT_TRUE(waitUntil([&] { return queryService(name_).st.dwCurrentState == SERVICE_STOPPED; }));
  ASSERT_TRUE(startService(name_));
  DWORD pid2 = waitRunning();
  ASSERT_NE(pid2, 0u);
  auto marker2 = waitMarkerFor(pid2);
  ASSERT_TRUE(marker2);
  EXPECT_NE(marker2->startedAt, marker->startedAt);

  RunResult uninstall = run(exe_, L"uninstall");
  EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
  ServiceStatus gone = queryService(name_);
  EXPECT_FALSE(gone.exists);
  EXPECT_EQ(gone.openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(waitUntil([&] { return processEnded(pid2); }, 10000));
  // The marker is the service's to keep; stopping removes nothing.
  EXPECT_TRUE(fs::exists(markerPath()));

  uninstall = run(exe_, L"uninstall");
  EXPECT_EQ(uninstall.exitCode, 0u) << "uninstall of a missing service: " << uninstall.err;
}

TEST_F(KestrovadE2E, StartDelayAndVersionOverrideHooks) {
  writeHooks(R"({"versionOverride":"9.8.7.6","startDelayMs":2000})");
  RunResult version = run(exe_, L"--version");
  EXPECT_EQ(firstLine(version.out), "9.8.7.6");

  RunResult install = run(exe_, L"install");
  ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
  EXPECT_EQ(queryService(name_).st.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  DWORD pid = waitRunning();
  ASSERT_NE(pid, 0u);
  auto marker = waitMarkerFor(pid);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, "9.8.7.6");
}

// A planned failure after readiness, in both ways it can end the process.
TEST_F(KestrovadE2E, CrashHookEndsTheServiceAfterReadiness) {
  struct Case {
    const char* hooks;
    bool marker;       // whether the crashed instance wrote its marker
    bool reportsStop;  // whether the manager is told (STOPPED, 1066)
  };
  const Case cases[] = {
      {R"({"crashAfterReadyMs":1500,"noMarker":true})", false, true},
      {R"({"crashAfterReadyMs":1500,"crashMode":"abort"})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hooks);
    writeHooks(c.hooks);
    RunResult install = run(exe_, L"install");
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    DWORD pid = waitRunning();
    ASSERT_NE(pid, 0u);
    UniqueHandle proc(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    ASSERT_TRUE(proc);
    EXPECT_EQ(WaitForSingleObject(proc.get(), 15000), WAIT_OBJECT_0) << "the service process did not end";
    DWORD code = 0;
    GetExitCodeProcess(proc.get(), &code);
    proc.reset();
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_PROCESS_ABORTED));

    auto marker = readMarker();
    EXPECT_EQ(marker && marker->pid == pid, c.marker);
    if (c.reportsStop) {
      ServiceStatus s = queryService(name_);
      EXPECT_EQ(s.st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
      EXPECT_EQ(s.st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
      EXPECT_EQ(s.st.dwServiceSpecificExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    }
    // Windows would now show STOPPED with 1067 for the abort; Wine keeps showing RUNNING
    // for a vanished service process, so the uninstall below must cope with that too.
    RunResult uninstall = run(exe_, L"uninstall");
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_FALSE(queryService(name_).exists);
  }
}

TEST_F(KestrovadE2E, HooksFileDecidesTheVerbsExitCode) {
  struct Case {
    const char* hooks;
    const wchar_t* verb;
    DWORD exitCode;
  };
  const Case cases[] = {
      {R"({"installExitCode":7})", L"install", 7},
      {R"({"installExitCode":0})", L"install", 0},  // claims success, registers nothing
      {R"({"uninstallExitCode":5})", L"uninstall", 5},
      {R"({"ignoreStop":1})", L"--version", 3},  // a wrong type is refused
      {R"({"noMarkr":true})", L"--version", 3},  // a misspelt hook is refused
      {R"({"crashMode":"later"})", L"install", 3},
      {R"({"killSwitchArmed":"yes"})", L"--version", 3},  // a boolean hook given a text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hooks);
    writeHooks(c.hooks);
    RunResult r = run(exe_, c.verb);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_FALSE(queryService(name_).exists);
  }
}

}  // namespace

namespace {

struct WindowSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK matchWindow(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<WindowSearch*>(lp);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != s->pid) return TRUE;
  s->found = hwnd;
  return FALSE;
}

// The installer ends the app by closing its windows or killing it; the stand-in must
// keep running until then and leave with 0 when asked to close.
TEST(KestrovaApp, RunsUntilItsWindowIsClosed) {
  if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) {
    GTEST_SKIP() << "no X display: under Wine a window needs one (run under xvfb-run)";
  }
  fs::path app = productTree() / L"app" / L"Kestrova.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + app.wstring() + L"\"";
  ASSERT_TRUE(CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  WindowSearch search{pi.dwProcessId, nullptr};
  bool found = waitUntil(
      [&] {
        EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
      },
      15000);
  EXPECT_TRUE(found) << "the app made no top-level window";
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the app left on its own";
  if (found) PostMessageW(search.found, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process.get(), 15000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the app did not close";
    TerminateProcess(process.get(), 1);
  }
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u);
}

}  // namespace
