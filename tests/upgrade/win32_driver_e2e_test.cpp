// The swap for real: the stand-in service program registered through the services API
// and running from an install directory, stopped through the stand-in sc.exe of the
// system directory, the two directory trees swapped, and the previous install put back.
// Under Wine the prefix must hold the stand-in tools (scripts/lib/wine-standins PREFIX).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "upgrade/driver.h"

#include "journal/journal.h"
#include "test_tempdir.h"
#include "win32_test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::utf8::Narrow;
using base::utf8::Widen;
using base::win::UniqueScHandle;

// Lays out two install trees in a temporary directory, told apart by data/version.txt ("old" or
// "new"), and runs a service from the old one so that the driver's swap and the journal's undo act
// on a real service. SetUp only writes files; registerAndStart has to succeed before a Driver is
// built from deps(). The fixture's name, paths and log are shared with the driver through lambdas
// that capture the fixture, so the Deps must not outlive it.
class SwapE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs on one machine from registering the same service name.
    name_ = "Kestrova Swapdriver Test " + std::to_string(GetCurrentProcessId());
    wname_ = Widen(name_);
    root_ = fs::path(dir_.path());
    install_ = root_ / "Kestrova";
    const fs::path stub = (testutil::SelfDir() / KV_PRODUCT_TREE_REL).lexically_normal() / "kestrovad.exe";
    fs::create_directories(install_);
    fs::copy_file(stub, install_ / "kestrovad.exe");
    testutil::WriteFile(install_ / "data" / "version.txt", "old");
    staging_ = root_ / "Kestrova.staging-test";
    fs::create_directories(staging_);
    fs::copy_file(stub, staging_ / "kestrovad.exe");
    testutil::WriteFile(staging_ / "data" / "version.txt", "new");
  }
  void TearDown() override {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // Opening fails when the test ended before it registered the service; there is then nothing to
    // remove.
    UniqueScHandle svc(scm ? OpenServiceW(scm.get(), wname_.c_str(), SERVICE_STOP | DELETE) : nullptr);
    if (!svc) return;
    SERVICE_STATUS ignored{};
    ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored);
    // Waits up to 10 s (200 polls of 50 ms). Windows won't delete the image of a running program,
    // and dir_ goes right after TearDown.
    for (int i = 0; i < 200 && testutil::ServiceState(wname_) != SERVICE_STOPPED; ++i) Sleep(50);
    DeleteService(svc.get());
  }

  bool registerAndStart() {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm) return false;
    // Quoted because the path may contain spaces, which would leave the service manager to guess
    // where the program name ends.
    std::wstring bin = L"\"" + (install_ / "kestrovad.exe").wstring() + L"\"";
    UniqueScHandle svc(CreateServiceW(scm.get(), wname_.c_str(), wname_.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      bin.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc || !StartServiceW(svc.get(), 0, nullptr)) return false;
    // StartServiceW returns before the service is up, so its state is polled for up to 30 s (300
    // times 100 ms).
    for (int i = 0; i < 300 && testutil::ServiceState(wname_) != SERVICE_RUNNING; ++i) Sleep(100);
    return testutil::ServiceState(wname_) == SERVICE_RUNNING;
  }

  upgrade::Deps deps() {
    auto d = upgrade::ProductionDeps(host::NativeFileSystem(), base::SystemClock(),
                                     [this](const std::string& line) { log_.push_back(line); });
    // These two replace the production lookups, which would otherwise decide which directory and
    // service the driver works on.
    d.installDir = [this] { return base::Result<std::string>(Narrow(install_.wstring())); };
    d.serviceName = [this] { return name_; };
    return d;
  }

  testutil::TempDir dir_;
  std::string name_;
  std::wstring wname_;
  fs::path root_, install_, staging_;
  std::vector<std::string> log_;
};

TEST_F(SwapE2E, StopsTheServiceSwapsAndRollsBack) {
  ASSERT_TRUE(registerAndStart()) << GetLastError();
  upgrade::Driver drv(deps());
  std::string previous;
  journal::Journal j;
  auto err = drv.SwapIn(j, Narrow(staging_.wstring()), &previous);
  std::string all;
  // Joined before the first assertion so that a failed swap prints the driver's whole log.
  for (const auto& l : log_) all += l + "\n";
  ASSERT_FALSE(err) << err.message() << "\n" << all;
  EXPECT_EQ(testutil::ServiceState(wname_), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(testutil::ReadFile(install_ / "data" / "version.txt"), "new");
  EXPECT_EQ(previous, Narrow(install_.wstring()) + ".old");
  EXPECT_EQ(testutil::ReadFile(fs::path(Widen(previous)) / "data" / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(all.find("escalating"), std::string::npos) << all;

  // The run's undo: the previous install back and its service started again.
  journal::UndoReport r = j.Undo();
  // Undo works from what SwapIn recorded in j, so it has to be the same journal that was passed to
  // the swap.
  ASSERT_TRUE(r.Complete()) << r.Err().message();
  EXPECT_EQ(testutil::ReadFile(install_ / "data" / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(fs::path(Widen(previous))));
  EXPECT_EQ(testutil::ServiceState(wname_), static_cast<DWORD>(SERVICE_RUNNING));
}

}  // namespace
