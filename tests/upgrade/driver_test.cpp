// The swap driver over real files in a scratch folder, a fake service that answers the
// way sc.exe, tasklist and taskkill do, fake processes and a fake clock: how the service
// is stopped (and when the swap is refused), what the swap leaves on disk on each path,
// and how rollback and the app termination behave.
#include "upgrade/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "scratch_fs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSys = "C:\\Windows\\System32";
constexpr const char* kSc = "C:\\Windows\\System32\\sc.exe";
constexpr const char* kTaskkill = "C:\\Windows\\System32\\taskkill.exe";
constexpr const char* kName = "Kestrova Service";
constexpr uint32_t kPid = 4120;

base::ProgramResult exited(int code, std::string out = "") {
  base::ProgramResult r;
  r.started = true;
  r.exitCode = code;
  r.output = std::move(out);
  return r;
}

// A service as the system tools report it.
struct FakeService {
  bool running = true;
  bool obeysStop = true;           // `sc stop` ends it
  bool killable = true;            // taskkill /PID ends it
  bool hasRestartActions = false;  // sc qfailure lists RESTART
  bool pidKnown = true;            // sc queryex reports its PID
  bool pidIsOurs = true;           // tasklist names kestrovad.exe for the PID
  bool crashed = false;            // its last exit reads 1067 (ERROR_PROCESS_ABORTED)
  int taskkillExit = 0;
  const char* taskkillOutput = "SUCCESS: The process with PID 4120 has been terminated.";
};

class Runner : public base::ProgramRunner {
 public:
  explicit Runner(FakeService& svc) : svc_(svc) {}
  std::vector<base::ProgramSpec> calls;

  base::Result<base::ProgramResult> Run(const base::Context&, const base::ProgramSpec& spec) override {
    calls.push_back(spec);
    if (spec.program.rfind(kSys, 0) != 0)
      return base::Errorf("start %s: The system cannot find the path specified.", spec.program);
    const auto& a = spec.args;
    const std::string verb = a.empty() ? "" : a[0];
    if (base::winpath::Base(spec.program) == "tasklist.exe") {
      if (!svc_.pidIsOurs) return exited(0, "\"other.exe\",\"4120\",\"Services\",\"0\",\"1,000 K\"\r\n");
      return exited(0, "\"kestrovad.exe\",\"4120\",\"Services\",\"0\",\"9,000 K\"\r\n");
    }
    if (base::winpath::Base(spec.program) == "taskkill.exe") {
      if (svc_.killable) svc_.running = false;
      return exited(svc_.taskkillExit, svc_.taskkillOutput);
    }
    if (verb == "query") {
      return exited(0, svc_.running
                           ? "        STATE              : 4  RUNNING\r\n"
                           : "        STATE              : 1  STOPPED\r\n" +
                                 std::string(svc_.crashed ? "        WIN32_EXIT_CODE    : 1067  (0x42b)\r\n"
                                                          : "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"));
    }
    if (verb == "queryex") {
      std::string pid = svc_.pidKnown && svc_.running ? std::to_string(kPid) : "0";
      return exited(
          0, "        STATE              : 4  RUNNING\r\n        PID                : " + pid + "\r\n");
    }
    if (verb == "qfailure") {
      return exited(0, svc_.hasRestartActions
                           ? "        FAILURE_ACTIONS              : RESTART -- Delay = 5000\r\n"
                           : "        FAILURE_ACTIONS              :\r\n");
    }
    if (verb == "stop" && svc_.obeysStop) svc_.running = false;
    if (verb == "start") svc_.running = true;
    return exited(0);
  }
  int count(const std::string& first) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const base::ProgramSpec& s) {
      return !s.args.empty() && s.args[0] == first;
    }));
  }

 private:
  FakeService& svc_;
};

class FakeProcess : public processes::Process {
 public:
  FakeProcess(std::string image, base::Error termErr, std::vector<uint32_t>* killed, uint32_t pid)
      : image_(std::move(image)), termErr_(std::move(termErr)), killed_(killed), pid_(pid) {}
  base::Result<std::string> ImagePath() override { return image_; }
  base::Error Terminate(uint32_t code) override {
    EXPECT_EQ(code, 1u);
    if (!termErr_) killed_->push_back(pid_);
    return termErr_;
  }

 private:
  std::string image_;
  base::Error termErr_;
  std::vector<uint32_t>* killed_;
  uint32_t pid_;
};

class DriverTest : public ::testing::Test {
 protected:
  upgrade::Deps deps() {
    upgrade::Deps d;
    d.installDir = [this] { return base::Result<std::string>(install_); };
    d.serviceName = [] { return std::string(kName); };
    d.fs = scratch_.shared();
    d.service.runner = runner_;
    d.service.systemDir = [this]() -> base::Result<std::string> {
      if (!systemDirOK_) return base::Errorf("GetSystemDirectoryW: failed");
      return std::string(kSys) + "\\";
    };
    d.service.fs = scratch_.shared();
    d.service.clock = &clock_;
    d.service.log = [this](const std::string& l) { log_.push_back(l); };
    d.service.environment = [] { return std::vector<std::string>{}; };
    d.clock = &clock_;
    d.log = [this](const std::string& l) { log_.push_back(l); };
    d.killSwitch.begin = [this](const std::string& dir) { events_.push_back("begin " + dir); };
    d.killSwitch.release = [this](bool healthy) {
      events_.push_back(healthy ? "release healthy" : "release");
    };
    d.processes.snapshot = [this] { return procs_; };
    d.processes.open = [this](uint32_t pid) -> std::unique_ptr<processes::Process> {
      auto it = images_.find(pid);
      if (it == images_.end()) return nullptr;
      return std::make_unique<FakeProcess>(
          it->second, pid == failTerminate_ ? base::Errorf("Access is denied.") : base::Error(), &killed_,
          pid);
    };
    d.volumeOf = [](const std::string& p) {
      return p.find("\\other-volume\\") != std::string::npos ? std::string("D:") : std::string("C:");
    };
    d.randomSuffix = [] { return std::string("0123abcd"); };
    return d;
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(scratch_.Host(rel)).parent_path());
    std::ofstream(scratch_.Host(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream f(scratch_.Host(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool exists(const std::string& rel) { return fs::exists(scratch_.Host(rel)); }
  bool logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // An installed product with its service program, and a staging tree of the new one.
  void installed() {
    write("Kestrova\\kestrovad.exe", "old service");
    write("Kestrova\\data\\a.txt", "old a");
  }
  void staged(const std::string& rel = "Kestrova.staging-x") {
    write(rel + "\\kestrovad.exe", "new service");
    write(rel + "\\data\\a.txt", "new a");
  }

  testutil::ScratchFS scratch_;
  base::FakeClock clock_;
  FakeService svc_;
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>(svc_);
  bool systemDirOK_ = true;
  std::string install_ = scratch_.Win("Kestrova");
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  processes::ProcessList procs_;
  std::map<uint32_t, std::string> images_;
  uint32_t failTerminate_ = 0;
  std::vector<uint32_t> killed_;
};

const std::string kRefusal =
    "service \"Kestrova Service\" still running after stop + force-kill escalation — refusing to swap the "
    "install "
    "directory out from under it";
const std::string kEscalating =
    "[apply-update] service \"Kestrova Service\" did not stop within 15s — escalating to force-kill by PID";

// --- stopping the service ----------------------------------------------------------

TEST_F(DriverTest, StopOutcomes) {
  const struct {
    const char* what;
    FakeService svc;
    bool systemDir;
    bool wantOK;
    std::vector<std::string> wantLogs;
    bool wantTaskkill;
    bool wantRearm;
  } cases[] = {
      {"obeys the stop", {}, true, true, {}, false, false},
      {"ignores the stop, killed by verified PID",
       {.obeysStop = false},
       true,
       true,
       {kEscalating, "[apply-update] force-killed service \"Kestrova Service\" process (PID 4120)"},
       true,
       false},
      {"taskkill fails for another reason, yet the service ends",
       {.obeysStop = false, .taskkillExit = 1, .taskkillOutput = "ERROR: Access is denied.\r\n"},
       true,
       true,
       {"[apply-update] warning: force-kill PID 4120 for service \"Kestrova Service\": exit status 1 "
        "(output: "
        "ERROR: Access is denied.)"},
       true,
       false},
      {"taskkill: already gone",
       {.obeysStop = false,
        .taskkillExit = 128,
        .taskkillOutput = "ERROR: The process \"4120\" not found.\r\n"},
       true,
       true,
       {"[apply-update] force-killed service \"Kestrova Service\" process (PID 4120)"},
       true,
       false},
      {"PID now belongs to another program",
       {.obeysStop = false, .hasRestartActions = true, .pidIsOurs = false},
       true,
       false,
       {"[apply-update] warning: PID 4120 for service \"Kestrova Service\" no longer matches kestrovad.exe "
        "(PID "
        "reuse guard) — skipping force-kill"},
       false,
       true},
      {"PID cannot be resolved",
       {.obeysStop = false, .pidKnown = false},
       true,
       false,
       {"[apply-update] warning: could not resolve PID for service \"Kestrova Service\" — cannot force-kill"},
       false,
       false},
      {"kill does not end it",
       {.obeysStop = false, .killable = false, .hasRestartActions = true},
       true,
       false,
       {"[apply-update] force-killed service \"Kestrova Service\" process (PID 4120)"},
       true,
       true},
      {"no system directory: nothing can be confirmed",
       {},
       false,
       false,
       {kEscalating,
        "[apply-update] warning: could not resolve PID for service \"Kestrova Service\" — cannot "
        "force-kill"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installed();
    svc_ = c.svc;
    systemDirOK_ = c.systemDir;
    runner_->calls.clear();
    log_.clear();
    base::FakeClock clock;
    auto d = deps();
    d.clock = &clock;
    d.service.clock = &clock;
    upgrade::Driver drv(d);
    auto err = drv.stopServiceForSwap(kName, install_);
    if (c.wantOK) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), kRefusal);
      EXPECT_GE(clock.Elapsed(), 25s) << "both waits ran out";
    }
    for (const auto& l : c.wantLogs) EXPECT_TRUE(logged(l)) << l;
    const auto& calls = runner_->calls;
    bool killed = std::any_of(calls.begin(), calls.end(), [](const base::ProgramSpec& s) {
      return s.program == kTaskkill && s.args == std::vector<std::string>{"/F", "/PID", "4120"};
    });
    EXPECT_EQ(killed, c.wantTaskkill);
    EXPECT_EQ(runner_->count("failureflag") > 0, c.wantRearm);
    if (c.wantOK && c.svc.obeysStop) {
      EXPECT_FALSE(logged(kEscalating));
      EXPECT_EQ(runner_->count("failure"), 1) << "cleared once, never re-armed";
    }
  }
}

// A service with restart actions that died with a failure code may be restarted by the
// control manager: the swap waits out the settle watch before it goes on.
TEST_F(DriverTest, CrashedServiceWithRestartActionsIsWatchedBeforeTheSwap) {
  installed();
  svc_.hasRestartActions = true;
  svc_.crashed = true;
  upgrade::Driver drv(deps());
  EXPECT_FALSE(drv.stopServiceForSwap(kName, install_));
  EXPECT_GE(clock_.Elapsed(), 35s) << "the restart watch ran";
  EXPECT_FALSE(logged(kEscalating));
  EXPECT_EQ(runner_->count("failureflag"), 0) << "the recovery actions stay cleared";
}

TEST_F(DriverTest, NoServiceProgramMeansNothingToStop) {
  upgrade::Driver drv(deps());
  EXPECT_FALSE(drv.stopServiceForSwap(kName, install_));
  EXPECT_TRUE(runner_->calls.empty());
}

// --- the swap ------------------------------------------------------------------------

TEST_F(DriverTest, UpgradeKeepsThePreviousInstall) {
  installed();
  staged();
  upgrade::Driver drv(deps());
  std::string previous = "stale";
  auto err = drv.SwapStagingIntoInstall(scratch_.Win("Kestrova.staging-x"),
                                        {upgrade::KeepPreviousInstall(previous)});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "new a");
  EXPECT_EQ(previous, install_ + ".old");
  EXPECT_EQ(read("Kestrova.old\\data\\a.txt"), "old a");
  EXPECT_FALSE(exists("Kestrova.staging-x"));
  EXPECT_EQ(events_, std::vector<std::string>{"begin " + install_}) << "the block stays for the health check";
  EXPECT_TRUE(logged("[apply-update] swap complete: " + install_ + " updated from " +
                     scratch_.Win("Kestrova.staging-x")));
  EXPECT_EQ(runner_->count("stop"), 1);
}

TEST_F(DriverTest, FreshInstallPromotesStagingByRename) {
  staged();
  upgrade::Driver drv(deps());
  std::string previous = "stale";
  ASSERT_FALSE(drv.SwapStagingIntoInstall(scratch_.Win("Kestrova.staging-x"),
                                          {upgrade::KeepPreviousInstall(previous)}));
  EXPECT_EQ(previous, "");
  EXPECT_EQ(read("Kestrova\\kestrovad.exe"), "new service");
  EXPECT_TRUE(runner_->calls.empty()) << "no service to stop or restart";
  EXPECT_TRUE(logged("[apply-update] fresh install: promoting " + scratch_.Win("Kestrova.staging-x") + " → " +
                     install_));
}

TEST_F(DriverTest, RefusedStopLeavesTheInstallUntouched) {
  installed();
  staged();
  svc_.obeysStop = false;
  svc_.killable = false;
  upgrade::Driver drv(deps());
  std::string previous = "stale";
  auto err = drv.SwapStagingIntoInstall(scratch_.Win("Kestrova.staging-x"),
                                        {upgrade::KeepPreviousInstall(previous)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "apply-update: " + kRefusal);
  EXPECT_EQ(previous, "");
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "old a");
  EXPECT_EQ(events_, (std::vector<std::string>{"begin " + install_, "release"}));
}

TEST_F(DriverTest, FailedSwapDeletesStagingAndRestartsThePreviousService) {
  installed();
  // The staging tree is gone by the time of the swap: the engine parks the install,
  // cannot promote, and puts the install back.
  upgrade::Driver drv(deps());
  auto err = drv.SwapStagingIntoInstall(scratch_.Win("Kestrova.staging-x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("apply-update: promote staging: ", 0), 0u) << err.message();
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "old a");
  EXPECT_EQ(events_, (std::vector<std::string>{"begin " + install_, "release"}));
  EXPECT_TRUE(logged("[apply-update] swap failed — restarting the previous service \"Kestrova Service\""));
  EXPECT_EQ(runner_->count("start"), 1);
  EXPECT_TRUE(svc_.running);
}

TEST_F(DriverTest, StagingOnAnotherVolumeIsCopiedNextToTheInstall) {
  installed();
  staged("other-volume\\stage");
  write("other-volume\\stage\\empty-dir\\.keep", "");
  upgrade::Driver drv(deps());
  ASSERT_FALSE(drv.SwapStagingIntoInstall(scratch_.Win("other-volume\\stage")));
  const std::string scratchDir = scratch_.Win("Kestrova.staging-0123abcd");
  EXPECT_TRUE(logged("[apply-update] staging copied to same-volume scratch: " + scratchDir));
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "new a");
  EXPECT_TRUE(exists("Kestrova\\empty-dir\\.keep"));
  EXPECT_FALSE(exists("Kestrova.staging-0123abcd"));
  EXPECT_FALSE(exists("Kestrova.old")) << "not kept";
  EXPECT_EQ(read("other-volume\\stage\\data\\a.txt"), "new a") << "the original staging is left alone";
}

TEST_F(DriverTest, SameVolumeStagingErrors) {
  upgrade::Driver drv(deps());
  // A missing staging tree cannot be copied; the scratch name is removed again.
  auto r = drv.ensureSameVolumeStaging(scratch_.Win("other-volume\\missing"), install_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("copy staging to same-volume scratch " +
                                          base::Quote(scratch_.Win("Kestrova.staging-0123abcd")) + ": ",
                                      0),
            0u)
      << r.error().message();
  EXPECT_FALSE(exists("Kestrova.staging-0123abcd"));
  // A parent that does not exist cannot hold the scratch directory.
  auto r2 = drv.ensureSameVolumeStaging(scratch_.Win("other-volume\\x"), scratch_.Win("nowhere\\Kestrova"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message().rfind(
                "create same-volume staging dir in " + base::Quote(scratch_.Win("nowhere")) + ": ", 0),
            0u)
      << r2.error().message();
}

// --- rollback and commit ---------------------------------------------------------------

TEST_F(DriverTest, RestoreAfterSwapPutsThePreviousInstallBack) {
  installed();
  staged();
  upgrade::Driver drv(deps());
  std::string previous;
  ASSERT_FALSE(drv.SwapStagingIntoInstall(scratch_.Win("Kestrova.staging-x"),
                                          {upgrade::KeepPreviousInstall(previous)}));
  events_.clear();
  auto err = drv.RestorePreviousInstall(previous);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "old a");
  EXPECT_EQ(events_, std::vector<std::string>{"release"});
  EXPECT_EQ(runner_->count("stop"), 2) << "the new service is stopped too";
  EXPECT_EQ(runner_->count("start"), 0) << "the previous service is started by the caller";
  EXPECT_TRUE(logged("[apply-update] rollback complete: " + install_ + " is the previous install again"));
}

TEST_F(DriverTest, RestoreFailures) {
  installed();
  upgrade::Driver drv(deps());
  auto err = drv.RestorePreviousInstall("");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, upgrade::ErrNoParkedInstall));
  EXPECT_EQ(err.message(),
            "apply-update: " + upgrade::ErrNoParkedInstall.message() + " (no previous install was kept)");
  EXPECT_TRUE(events_.empty()) << "the kill-switch block is not touched";

  svc_.obeysStop = false;
  svc_.killable = false;
  err = drv.RestorePreviousInstall(install_ + ".old");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "apply-update: rollback: " + kRefusal);

  svc_ = FakeService{};
  err = drv.RestorePreviousInstall(install_ + ".old");  // not on disk
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, upgrade::ErrNoParkedInstall));
  EXPECT_EQ(err.message().rfind("apply-update: rollback: ", 0), 0u);
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "old a");
}

TEST_F(DriverTest, DiscardRemovesThePreviousInstall) {
  write("Kestrova.old\\a.txt", "x");
  upgrade::Driver drv(deps());
  drv.DiscardPreviousInstall("");
  EXPECT_TRUE(exists("Kestrova.old"));
  drv.DiscardPreviousInstall(install_ + ".old");
  EXPECT_FALSE(exists("Kestrova.old"));
}

// --- ending the app's processes ----------------------------------------------------------

TEST_F(DriverTest, TerminateRunningAppEndsProcessesUnderTheDirectory) {
  procs_.pids = {0, 10, 11, 12, 13, 14};
  images_ = {{10, "C:\\KESTROVA\\Kestrova.exe"},
             {11, "C:\\Kestrova2\\Kestrova.exe"},  // a sibling whose name only starts the same
             {12, "C:\\Kestrova\\sub\\..\\Kestrova Helper.exe"},
             {13, "C:\\Kestrova\\stuck.exe"}};  // 14 cannot be opened
  failTerminate_ = 13;
  upgrade::Driver drv(deps());
  drv.terminateRunningApp("C:\\Kestrova\\");
  EXPECT_EQ(killed_, (std::vector<uint32_t>{10, 12}));
  EXPECT_TRUE(logged("[uninstall] killing process 10 (C:\\KESTROVA\\Kestrova.exe) under install dir"));
  EXPECT_TRUE(logged("[uninstall] warning: TerminateProcess 13: Access is denied."));
  EXPECT_TRUE(logged("[uninstall] waiting 2s for handles to be released ..."));
  EXPECT_EQ(clock_.Slept(), std::vector<base::Duration>{2s});

  // Letter case beyond ASCII counts too: a folder named in another script.
  killed_.clear();
  procs_.pids = {20};
  images_ = {{20, "C:\\ÄRGER\\Kestrova.exe"}};
  drv.terminateRunningApp("C:\\ärger");
  EXPECT_EQ(killed_, (std::vector<uint32_t>{20}));
}

TEST_F(DriverTest, TerminateRunningAppFallbacks) {
  upgrade::Driver drv(deps());
  procs_.firstErr = base::Errorf("No more files.");
  drv.terminateRunningApp(install_);
  EXPECT_TRUE(logged("[uninstall] warning: Process32First: No more files."));
  EXPECT_TRUE(clock_.Slept().empty()) << "no wait after a failed first entry";

  procs_.snapshotErr = base::Errorf("Access is denied.");
  drv.terminateRunningApp(install_);
  EXPECT_TRUE(
      logged("[uninstall] warning: CreateToolhelp32Snapshot: Access is denied.  falling back to name-kill"));
  EXPECT_TRUE(logged("[uninstall] terminating \"Kestrova Helper.exe\" (by name  fallback) ..."));
  std::vector<std::vector<std::string>> byName;
  for (const auto& s : runner_->calls) {
    if (s.program == kTaskkill) byName.push_back(s.args);
  }
  EXPECT_EQ(byName, (std::vector<std::vector<std::string>>{{"/F", "/IM", "Kestrova.exe"},
                                                           {"/F", "/IM", "Kestrova Helper.exe"}}));
  EXPECT_EQ(clock_.Slept(), std::vector<base::Duration>{2s});
}

TEST_F(DriverTest, KillSwitchDefaultsOnlyLog) {
  installed();
  staged();
  auto d = deps();
  d.killSwitch = {};
  svc_.obeysStop = false;
  svc_.killable = false;
  upgrade::Driver drv(d);
  EXPECT_TRUE(drv.SwapStagingIntoInstall(scratch_.Win("Kestrova.staging-x")));
  EXPECT_TRUE(logged("[upgrade-block] no kill-switch block available (nothing raised)"));
  EXPECT_TRUE(logged("[upgrade-block] no kill-switch block available (nothing released)"));
}

}  // namespace
