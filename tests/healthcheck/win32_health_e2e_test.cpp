// The health check against a real service: the stand-in service program registered
// through the services API writes its readiness marker under the real ProgramData, and
// the check reads the service through sc.exe (the stand-in of the prepared Wine
// prefix) and the marker through the Win32 reader. Time is a fake clock, so the
// stability window and the limit pass at once while every poll is real.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "healthcheck/health.h"
#include "kestrova/settings.h"
#include "syspaths/knownfolders.h"
#include "test_tempdir.h"
#include "win32_test_machine.h"

namespace {

namespace fs = std::filesystem;
using base::utf8::Widen;
using base::win::UniqueHandle;
using base::win::UniqueScHandle;

bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A registered stand-in service under a name of its own, stopped and deleted at the end.
class StandInService {
 public:
  explicit StandInService(const fs::path& exe) {
    static std::atomic<int> counter{0};
    name_ = "Kestrova Health Test " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    std::wstring bin = L"\"" + exe.wstring() + L"\"";
    if (scm) {
      svc_ = UniqueScHandle(CreateServiceW(scm.get(), Widen(name_).c_str(), Widen(name_).c_str(),
                                           SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr,
                                           nullptr, nullptr, nullptr, nullptr));
    }
  }
  ~StandInService() {
    if (!svc_) return;
    SERVICE_STATUS_PROCESS st = testutil::ServiceStatus(Widen(name_));
    if (st.dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS ignored{};
      ControlService(svc_.get(), SERVICE_CONTROL_STOP, &ignored);
      for (int i = 0; i < 200 && testutil::ServiceStatus(Widen(name_)).dwCurrentState != SERVICE_STOPPED; ++i) Sleep(50);
      if (testutil::ServiceStatus(Widen(name_)).dwCurrentState != SERVICE_STOPPED && st.dwProcessId != 0) {
        if (UniqueHandle h{OpenProcess(PROCESS_TERMINATE, FALSE, st.dwProcessId)})
          TerminateProcess(h.get(), 1);
      }
    }
    DeleteService(svc_.get());
  }
  bool registered() const { return static_cast<bool>(svc_); }
  bool start() { return StartServiceW(svc_.get(), 0, nullptr); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  UniqueScHandle svc_;
};

TEST(HealthCheckE2E, TheStandInServiceIsJudgedByItsRealMarker) {
  servicectl::ServiceControl sc(
      servicectl::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), [](const std::string&) {}));
  if (sc.RunTool(base::Context::Background(), "sc.exe", {}, servicectl::Output::Stdout)
              .output.rfind("sc (stand-in): ", 0) != 0 &&
      onWine()) {
    GTEST_SKIP() << "Wine's own sc.exe prints nothing for queryex; prepare the prefix with "
                    "scripts/lib/wine-standins PREFIX";
  }
  testutil::TempDir dir;
  fs::path exe = fs::path(dir.path()) / "Kestrova" / "kestrovad.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file((testutil::SelfDir() / KV_PRODUCT_TREE_REL).lexically_normal() / "kestrovad.exe", exe);
  StandInService service(exe);
  ASSERT_TRUE(service.registered()) << GetLastError();

  auto programData = syspaths::KnownProgramData();
  ASSERT_TRUE(programData) << programData.error().message();
  const std::string markerDir = *programData + "\\Kestrova\\state";
  base::FakeClock clock;
  std::vector<std::string> log;
  // The fixed window and limit; a longer poll interval keeps the real sc.exe runs few
  // (a start costs a few hundred milliseconds under Wine).
  healthcheck::HealthSettings settings = healthcheck::kHealthSettings;
  settings.pollInterval = std::chrono::seconds(5);
  auto check = [&] {
    return healthcheck::waitDaemonHealthyLoop(
        clock, [&] { return healthcheck::queryServiceSnapshot(sc, service.name()); },
        [&] { return healthcheck::readDaemonReadyMarkerFrom(markerDir); },
        [&](const std::string& line) { log.push_back(line); }, KV_PRODUCT_VERSION, settings);
  };

  // Not started: the check waits for RUNNING until the limit.
  base::Error err = check();
  EXPECT_EQ(err.message(),
            "the new daemon did not prove healthy: not healthy within 1m0s: the service is not RUNNING");

  ASSERT_TRUE(service.start()) << GetLastError();
  for (int i = 0; i < 300 && testutil::ServiceStatus(Widen(service.name())).dwCurrentState != SERVICE_RUNNING; ++i) Sleep(50);
  const DWORD pid = testutil::ServiceStatus(Widen(service.name())).dwProcessId;
  ASSERT_NE(pid, 0u);
  healthcheck::Snapshot snap = healthcheck::queryServiceSnapshot(sc, service.name());
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.pid, pid) << "the control manager's process number, read through sc queryex";

  log.clear();
  err = check();
  if (onWine() && !healthcheck::TrustsWineTestUser()) {
    // Wine owns every file by its own user: a release build never believes the marker.
    EXPECT_EQ(err.message(),
              "the new daemon did not prove healthy: not healthy within 1m0s: the marker is owned by "
              "\"S-1-5-21-0-0-0-1000\", not SYSTEM/Administrators");
  } else {
    EXPECT_FALSE(err) << err.message();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              base::Sprintf("[daemon-health] healthy: pid %d ready and still running after 15s", pid));
  }
}

}  // namespace
