// Service control for real: the stand-in service program registered through the
// services API, driven through sc.exe and tasklist.exe of the system directory. Under
// Wine those are the stand-ins that scripts/lib/wine-standins installs (Wine's own print
// nothing for queryex, qfailure and tasklist); their output is compared with what
// Windows prints. Each test uses a service name of its own and removes the service
// whatever happens.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "servicectl/servicectl.h"
#include "test_tempdir.h"
#include "windows_output.h"
#include "win32_test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::utf8::Narrow;
using base::utf8::Widen;
using base::win::UniqueHandle;
using base::win::UniqueScHandle;
using servicectl::ScState;

// A fixture text for another service name.
std::string renamed(std::string text, const std::string& name) {
  const std::string from = "Kestrova Service";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + name.size())) {
    text.replace(at, from.size(), name);
  }
  return text;
}

bool registerService(const std::wstring& name, const fs::path& exe) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) return false;
  std::wstring bin = L"\"" + exe.wstring() + L"\"";
  UniqueScHandle svc(CreateServiceW(scm.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    bin.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  return static_cast<bool>(svc);
}

// Stops (or ends) and deletes the service; used on every way out of a test.
void removeService(const std::wstring& name) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueScHandle svc(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)
                         : nullptr);
  if (!svc) return;
  SERVICE_STATUS_PROCESS st = testutil::ServiceStatus(name);
  if (st.dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS ignored{};
    ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored);
    for (int i = 0; i < 200 && testutil::ServiceStatus(name).dwCurrentState != SERVICE_STOPPED; ++i) Sleep(50);
    if (testutil::ServiceStatus(name).dwCurrentState != SERVICE_STOPPED && st.dwProcessId != 0) {
      if (UniqueHandle h{OpenProcess(PROCESS_TERMINATE, FALSE, st.dwProcessId)}) TerminateProcess(h.get(), 1);
    }
  }
  DeleteService(svc.get());
}

class ServiceControlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix must hold the stand-in tools, or Wine's stubs would answer.
    fs::path built = (testutil::SelfDir() / KV_WINETOOLS_REL).lexically_normal();
    for (const char* tool : {"sc.exe", "tasklist.exe"}) {
      ASSERT_TRUE(testutil::ReadFile(testutil::SystemDir() / tool) == testutil::ReadFile(built / tool))
          << testutil::SystemDir() / tool << " is not the stand-in built at " << built / tool
          << "; prepare the prefix with scripts/lib/wine-standins PREFIX";
    }
    // ... and Wine must start them rather than its built-in copies.
    servicectl::ServiceControl probe(deps());
    std::string usage =
        probe.RunTool(base::Context::Background(), "sc.exe", {}, servicectl::Output::Stdout).output;
    ASSERT_EQ(usage.rfind("sc (stand-in): ", 0), 0u)
        << "Wine starts its own sc.exe; prepare the prefix with scripts/lib/wine-standins PREFIX";
    static std::atomic<int> counter{0};
    name_ =
        "Kestrova Servicectl Test " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    wname_ = Widen(name_);
    exe_ = fs::path(dir_.path()) / "Kestrova" / "kestrovad.exe";
    fs::create_directories(exe_.parent_path());
    fs::copy_file((testutil::SelfDir() / KV_PRODUCT_TREE_REL).lexically_normal() / "kestrovad.exe", exe_);
  }
  void TearDown() override { removeService(wname_); }

  servicectl::Deps deps() {
    servicectl::Deps d =
        servicectl::ProductionDeps(host::NativeFileSystem(), base::SystemClock(),
                                   [this](const std::string& line) { log_.push_back(line); });
    return d;
  }
  std::string logText() const {
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }
  std::string sc(servicectl::ServiceControl& ctl, const char* verb) {
    return ctl.RunTool(base::Context::Background(), "sc.exe", {verb, name_}, servicectl::Output::Stdout)
        .output;
  }
  ScState state(servicectl::ServiceControl& ctl) {
    auto out = ctl.ExecScQuery(name_);
    return servicectl::ClassifyScQuery(out.output, out.err).state;
  }
  bool waitFor(servicectl::ServiceControl& ctl, ScState want) {
    for (int i = 0; i < 300; ++i) {
      if (state(ctl) == want) return true;
      Sleep(100);
    }
    return false;
  }

  testutil::TempDir dir_;
  std::string name_;
  std::wstring wname_;
  fs::path exe_;
  std::vector<std::string> log_;
};

TEST_F(ServiceControlE2E, QueryStartStopAndRecoveryActions) {
  ASSERT_TRUE(registerService(wname_, exe_)) << GetLastError();
  servicectl::ServiceControl ctl(deps());
  EXPECT_EQ(state(ctl), ScState::Stopped);
  EXPECT_FALSE(ctl.IsServiceRunning(name_));
  EXPECT_FALSE(ctl.GetSwapServicePID(name_)) << "a stopped service has no process";

  ctl.StartNamedService(name_);
  ASSERT_TRUE(ctl.PollServiceRunning(name_, 30s));
  EXPECT_TRUE(ctl.IsServiceRunning(name_));
  EXPECT_EQ(sc(ctl, "query"), renamed(fixtures::kQueryRunning, name_)) << "Windows' own layout";
  DWORD pid = testutil::ServiceStatus(wname_).dwProcessId;
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(ctl.GetSwapServicePID(name_), pid);
  EXPECT_TRUE(ctl.VerifyPIDIsKestrovad(pid));
  EXPECT_FALSE(ctl.VerifyPIDIsKestrovad(GetCurrentProcessId())) << "another image behind the number";

  // A second start is refused with Windows' exit code, and only warned about.
  ctl.StartNamedService(name_);
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "[apply-update] warning: sc start " + base::Quote(name_) +
                          " failed: exit status 1056 (service may need manual start)"),
            log_.end());

  ctl.RearmRecoveryActions(name_);
  EXPECT_EQ(sc(ctl, "qfailure"), renamed(fixtures::kQFailureRestart, name_));
  EXPECT_NE(sc(ctl, "qfailureflag").find("FAILURE_ACTIONS_ON_NONCRASH_FAILURES: TRUE"), std::string::npos);
  ctl.ClearRecoveryActions(name_);
  EXPECT_EQ(sc(ctl, "qfailure"), renamed(fixtures::kQFailureNone, name_));

  ctl.StopService(name_);
  EXPECT_TRUE(ctl.WaitServiceStopped(ctl.ScQuery(), name_, 30s, 500ms));
  auto out = ctl.ExecScQuery(name_);
  EXPECT_FALSE(servicectl::exitedWithFailure(out.output)) << out.output;
  EXPECT_FALSE(ctl.GetSwapServicePID(name_));
  EXPECT_TRUE(ctl.SettleAfterCrash(name_)) << "a clean stop is at rest at once";
  for (const std::string& line : log_) {
    EXPECT_EQ(line.find("could not"), std::string::npos) << line;
  }
}

// The stop and its first query made ready while the service runs: nothing happens to the
// service until the stop's turn, then it stops and the prepared query confirms it.
TEST_F(ServiceControlE2E, APreparedStopStopsOnlyWhenItsTurnComes) {
  ASSERT_TRUE(registerService(wname_, exe_)) << GetLastError();
  servicectl::ServiceControl ctl(deps());
  ctl.StartNamedService(name_);
  ASSERT_TRUE(ctl.PollServiceRunning(name_, 30s));
  servicectl::PreparedStop prepared = ctl.PrepareStop(name_);
  Sleep(1000);
  EXPECT_EQ(state(ctl), ScState::Active) << "the prepared stop ran before its turn";
  ctl.StopService(name_, &prepared);
  EXPECT_NE(logText().find("SERVICE_NAME: " + name_), std::string::npos) << "the stop's answer is logged";
  EXPECT_TRUE(ctl.WaitServiceStopped(ctl.ScQuery(std::move(prepared.query)), name_, 30s, 500ms));
  EXPECT_EQ(state(ctl), ScState::Stopped);
}

TEST_F(ServiceControlE2E, MissingServiceAndRecoveryActionsGoWithTheService) {
  servicectl::ServiceControl ctl(deps());
  auto out = ctl.ExecScQuery(name_);
  EXPECT_EQ(servicectl::ExitCodeOf(out.err), 1060);
  EXPECT_EQ(out.output, fixtures::kQueryMissing);
  EXPECT_EQ(servicectl::ClassifyScQuery(out.output, out.err).state, ScState::Absent);
  EXPECT_TRUE(ctl.WaitServiceStopped(ctl.ScQuery(), name_, 0s, 500ms));
  EXPECT_TRUE(ctl.SettleAfterCrash(name_));

  ASSERT_TRUE(registerService(wname_, exe_));
  ctl.RearmRecoveryActions(name_);
  EXPECT_NE(sc(ctl, "qfailure").find("RESTART"), std::string::npos);
  removeService(wname_);
  ASSERT_TRUE(registerService(wname_, exe_));
  EXPECT_EQ(sc(ctl, "qfailure"), renamed(fixtures::kQFailureNone, name_))
      << "a new service starts without actions";
}

// Windows' control manager records 1067 when a service's process dies; the stand-in
// shows Wine's stale RUNNING that way, so a forced end reads as stopped.
TEST_F(ServiceControlE2E, KilledProcessReadsAsCrashedAndStartsAgain) {
  ASSERT_TRUE(registerService(wname_, exe_));
  servicectl::ServiceControl ctl(deps());
  ctl.StartNamedService(name_);
  ASSERT_TRUE(ctl.PollServiceRunning(name_, 30s));
  auto pid = ctl.GetSwapServicePID(name_);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(ctl.VerifyPIDIsKestrovad(*pid));
  {
    UniqueHandle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *pid));
    ASSERT_TRUE(h);
    ASSERT_TRUE(TerminateProcess(h.get(), 1));
    ASSERT_EQ(WaitForSingleObject(h.get(), 10000), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(ctl.WaitServiceStopped(ctl.ScQuery(), name_, 10s, 500ms));
  auto out = ctl.ExecScQuery(name_);
  EXPECT_EQ(out.output, renamed(fixtures::kQueryStoppedCrashed, name_));
  EXPECT_TRUE(servicectl::exitedWithFailure(out.output));
  EXPECT_FALSE(ctl.GetSwapServicePID(name_));
  EXPECT_FALSE(ctl.VerifyPIDIsKestrovad(*pid));

  ctl.StartNamedService(name_);
  ASSERT_TRUE(ctl.PollServiceRunning(name_, 30s));
  auto again = ctl.GetSwapServicePID(name_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(ctl.VerifyPIDIsKestrovad(*again));
}

// The service reports its own failure (the stand-in's crash hook): the query shows the
// failure exit that starts the restart watch.
TEST_F(ServiceControlE2E, ReportedFailureIsAFailureExit) {
  std::ofstream(exe_.parent_path() / "kestrovad.test.json") << R"({"crashAfterReadyMs":200})";
  ASSERT_TRUE(registerService(wname_, exe_));
  servicectl::ServiceControl ctl(deps());
  ctl.StartNamedService(name_);
  ASSERT_TRUE(waitFor(ctl, ScState::Stopped));
  auto out = ctl.ExecScQuery(name_);
  EXPECT_TRUE(servicectl::exitedWithFailure(out.output)) << out.output;
  EXPECT_NE(out.output.find("WIN32_EXIT_CODE    : 1066  (0x42a)"), std::string::npos) << out.output;
}

// The verbs run hidden with the override passed on as KESTROVA_SERVICE_NAME, which the
// stand-in honours: install registers and starts, uninstall removes.
TEST_F(ServiceControlE2E, ServiceVerbs) {
  servicectl::Deps d = deps();
  std::string name = name_;
  d.environment = [name] {
    auto env = servicectl::ProcessEnvironment();
    env.push_back("KESTROVA_SERVICE_NAME=Kestrova Service");  // dropped: never reaches the verb
    env.push_back("KESV_SERVICE_NAME=" + name);
    return env;
  };
  d.allowServiceNameEnv = true;
  servicectl::ServiceControl ctl(d);
  std::string exe = exe_.string();

  base::Error installed = ctl.RunServiceVerb(exe, "install");
  ASSERT_FALSE(installed) << installed.message() << "\n" << logText();
  EXPECT_TRUE(ctl.PollServiceRunning(name_, 30s));
  base::Error err = ctl.RunServiceVerb(exe, "bogus");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), base::Quote(exe) + " bogus exited with code 2");
  base::Error removed = ctl.RunServiceVerb(exe, "uninstall");
  ASSERT_FALSE(removed) << removed.message() << "\n" << logText();
  EXPECT_EQ(state(ctl), ScState::Absent);

  err = ctl.RunServiceVerb(exe + ".missing", "install");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("kestrovad not found at " + base::Quote(exe + ".missing") + ": ", 0), 0u)
      << err.message();
}

}  // namespace
