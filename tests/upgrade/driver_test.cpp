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
#include "journal/journal.h"
#include "scratch_fs.h"
#include "upgrade/record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSys = "C:\\Windows\\System32";
constexpr const char* kSc = "C:\\Windows\\System32\\sc.exe";
constexpr const char* kTaskkill = "C:\\Windows\\System32\\taskkill.exe";
constexpr const char* kName = "Kestrova Service";
// The canned tasklist and taskkill texts and the expected log lines spell this number out as 4120,
// so a change here has to be made there too.
constexpr uint32_t kPid = 4120;

// Stands for a program that did start, whatever its exit code. One that could not start is an
// Error in Runner::Run instead, and the driver can treat the two differently.
base::ProgramResult exited(int code, std::string out = "") {
  base::ProgramResult r;
  r.started = true;
  r.exitCode = code;
  r.output = std::move(out);
  return r;
}

// A service as the system tools report it.
struct FakeService {
  // The one piece of live state: Runner changes it on stop, start and taskkill and answers later
  // queries from it. The other fields are settings chosen by the test.
  bool running = true;
  bool obeysStop = true;           // `sc stop` ends it
  bool killable = true;            // taskkill /PID ends it
  bool hasRestartActions = false;  // sc qfailure lists RESTART
  bool pidKnown = true;            // sc queryex reports its PID
  bool pidIsOurs = true;           // tasklist names kestrovad.exe for the PID
  bool crashed = false;            // its last exit reads 1067 (ERROR_PROCESS_ABORTED)
  // What taskkill reports is independent of what it does. With killable true and an exit code of 1
  // the tool claims failure while the service still ends.
  int taskkillExit = 0;
  const char* taskkillOutput = "SUCCESS: The process with PID 4120 has been terminated.";
};

// Answers from the FakeService it refers to, so a test that assigns a new value to svc_ changes
// the answers of the runner it already has.
class Runner : public base::ProgramRunner {
 public:
  explicit Runner(FakeService& svc) : svc_(svc) {}
  // Holds the specs that were run, prepared ones included since they go through Run as well. A
  // spec that was prepared and dropped does not appear.
  std::vector<base::ProgramSpec> calls;
  // What was made ready ahead and what became of it, in order: "prepare stop",
  // "run stop" (its prepared run), "drop stop" (never run); other runs by first argument.
  std::vector<std::string> trail;

  // Records the preparation and starts nothing. The spec must have a first argument, because at(0)
  // throws on an empty list.
  std::unique_ptr<base::PreparedRun> Prepare(const base::ProgramSpec& spec) override {
    trail.push_back("prepare " + spec.args.at(0));
    return std::make_unique<preparedRun>(*this, spec);
  }

  // Records the call before anything can fail, then answers by program name for tasklist and
  // taskkill and by first argument for the service verbs. The context is ignored, so cancellation
  // plays no part in these tests.
  base::Result<base::ProgramResult> Run(const base::Context&, const base::ProgramSpec& spec) override {
    calls.push_back(spec);
    if (!spec.args.empty()) trail.push_back(spec.args[0]);
    // A program outside the system directory can't be started here. This catches a driver that
    // runs a tool by bare name or from another folder.
    if (spec.program.rfind(kSys, 0) != 0)
      return base::Errorf("start %s: The system cannot find the path specified.", spec.program);
    const auto& a = spec.args;
    const std::string verb = a.empty() ? "" : a[0];
    // The two process tools are matched by file name ahead of the verbs, since their first
    // argument is a switch such as /F. The row is in tasklist's CSV form, with the image name in
    // the first field, which is what the PID check has to read.
    if (base::winpath::Base(spec.program) == "tasklist.exe") {
      if (!svc_.pidIsOurs) return exited(0, "\"other.exe\",\"4120\",\"Services\",\"0\",\"1,000 K\"\r\n");
      return exited(0, "\"kestrovad.exe\",\"4120\",\"Services\",\"0\",\"9,000 K\"\r\n");
    }
    if (base::winpath::Base(spec.program) == "taskkill.exe") {
      // Ends the service before answering, so a taskkill that reports an error can still have done
      // its work.
      if (svc_.killable) svc_.running = false;
      return exited(svc_.taskkillExit, svc_.taskkillOutput);
    }
    if (verb == "query") {
      // The exit code line belongs to the stopped answer alone. A stopped service reads 0 after a
      // clean end or 1067 (0x42b) after a crash, and that difference decides whether the driver
      // keeps watching for a restart.
      return exited(0, svc_.running
                           ? "        STATE              : 4  RUNNING\r\n"
                           : "        STATE              : 1  STOPPED\r\n" +
                                 std::string(svc_.crashed ? "        WIN32_EXIT_CODE    : 1067  (0x42b)\r\n"
                                                          : "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"));
    }
    if (verb == "queryex") {
      // PID 0 means that no process is known, either because the service is down or because the
      // test hides it. The driver must not take it for a process to kill.
      std::string pid = svc_.pidKnown && svc_.running ? std::to_string(kPid) : "0";
      return exited(
          0, "        STATE              : 4  RUNNING\r\n        PID                : " + pid + "\r\n");
    }
    if (verb == "qfailure") {
      return exited(0, svc_.hasRestartActions
                           ? "        FAILURE_ACTIONS              : RESTART -- Delay = 5000\r\n"
                           : "        FAILURE_ACTIONS              :\r\n");
    }
    // Exit code 0 is returned even when the stop is ignored, as the real command just reports that
    // the request was accepted. The driver therefore has to query the state to learn the outcome.
    // Other verbs, such as failure and failureflag, change nothing and succeed.
    if (verb == "stop" && svc_.obeysStop) svc_.running = false;
    if (verb == "start") svc_.running = true;
    return exited(0);
  }
  // Counts by first argument whatever the program; a call without arguments is not counted.
  int count(const std::string& first) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const base::ProgramSpec& s) {
      return !s.args.empty() && s.args[0] == first;
    }));
  }

 private:
  // Turns the life of a prepared run into trail entries: either it is run, or its destructor
  // records that it was dropped.
  class preparedRun : public base::PreparedRun {
   public:
    preparedRun(Runner& r, base::ProgramSpec spec) : r_(r), spec_(std::move(spec)) {}
    ~preparedRun() override {
      if (!ran_) r_.trail.push_back("drop " + spec_.args[0]);
    }
    base::Result<base::ProgramResult> Run(const base::Context& ctx) override {
      // Set before the run itself, so a run that returns an error still counts as used and is not
      // also listed as dropped.
      ran_ = true;
      // A prepared run leaves two entries, this marker and then the verb that Runner::Run adds, so
      // a prepared stop reads "prepared:", "stop" and a direct one just "stop".
      r_.trail.push_back("prepared:");
      return r_.Run(ctx, spec_);
    }

   private:
    Runner& r_;
    // A copy, so the caller's spec may be gone by the time the run is used.
    base::ProgramSpec spec_;
    bool ran_ = false;
  };
  FakeService& svc_;
};

class FakeProcess : public processes::Process {
 public:
  FakeProcess(std::string image, base::Error termErr, std::vector<uint32_t>* killed, uint32_t pid)
      : image_(std::move(image)), termErr_(std::move(termErr)), killed_(killed), pid_(pid) {}
  base::Result<std::string> ImagePath() override { return image_; }
  base::Error Terminate(uint32_t code) override {
    EXPECT_EQ(code, 1u);
    // Lists successful kills alone; a process whose termination fails is missing from the list,
    // and the test finds it through the warning instead.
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
  // The callbacks capture the fixture and read its members when called, so a test may change
  // systemDirOK_, procs_, images_ or failTerminate_ after the driver is built and still affect it.
  upgrade::Deps deps() {
    upgrade::Deps d;
    d.installDir = [this] { return base::Result<std::string>(install_); };
    d.serviceName = [] { return std::string(kName); };
    d.fs = scratch_.shared();
    d.service.runner = runner_;
    // Ends in a backslash, so the driver has to join file names without doubling it: the checks
    // compare against C:\Windows\System32\taskkill.exe.
    d.service.systemDir = [this]() -> base::Result<std::string> {
      if (!systemDirOK_) return base::Errorf("GetSystemDirectoryW: failed");
      return std::string(kSys) + "\\";
    };
    d.service.fs = scratch_.shared();
    // The service part and the driver share one clock, so Elapsed adds up the waits of both. A
    // test that swaps one has to swap the other.
    d.service.clock = &clock_;
    d.service.log = [this](const std::string& l) { log_.push_back(l); };
    d.service.environment = [] { return std::vector<std::string>{}; };
    d.clock = &clock_;
    d.log = [this](const std::string& l) { log_.push_back(l); };
    // Begin and release go into one list, which lets a test check their order as well as their
    // number.
    d.killSwitch.begin = [this](const std::string& dir) { events_.push_back("begin " + dir); };
    d.killSwitch.release = [this](bool healthy) {
      events_.push_back(healthy ? "release healthy" : "release");
    };
    d.processes.snapshot = [this] { return procs_; };
    // A PID without an entry in images_ gives null, standing for a process that can't be opened.
    d.processes.open = [this](uint32_t pid) -> std::unique_ptr<processes::Process> {
      auto it = images_.find(pid);
      if (it == images_.end()) return nullptr;
      return std::make_unique<FakeProcess>(
          it->second, pid == failTerminate_ ? base::Errorf("Access is denied.") : base::Error(), &killed_,
          pid);
    };
    // Decides by the text of the path: whatever lies below a folder named other-volume is on D:,
    // the rest on C:. Two real volumes are not needed to reach the copying path.
    d.volumeOf = [](const std::string& p) {
      return p.find("\\other-volume\\") != std::string::npos ? std::string("D:") : std::string("C:");
    };
    // A fixed suffix makes the scratch name predictable: Kestrova.staging-0123abcd.
    d.randomSuffix = [] { return std::string("0123abcd"); };
    return d;
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(scratch_.Host(rel)).parent_path());
    std::ofstream(scratch_.Host(rel), std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so comparing with a non-empty text also shows that
  // the file exists.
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
    // The old and new trees have the same file names but different contents, so reading one file
    // tells which install is in place.
    write("Kestrova\\kestrovad.exe", "old service");
    write("Kestrova\\data\\a.txt", "old a");
  }
  void staged(const std::string& rel = "Kestrova.staging-x") {
    write(rel + "\\kestrovad.exe", "new service");
    write(rel + "\\data\\a.txt", "new a");
  }

  // The order of these members matters: runner_ binds to svc_ and install_ is computed from
  // scratch_, so both must be constructed after what they use.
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
  // 0 means that no termination fails, as no entry of images_ uses that PID.
  uint32_t failTerminate_ = 0;
  std::vector<uint32_t> killed_;
};

// Compared for equality with the returned error, so the wording is part of what the tests hold
// fixed.
const std::string kRefusal =
    "service \"Kestrova Service\" still running after stop + force-kill escalation — refusing to swap the "
    "install "
    "directory out from under it";
const std::string kEscalating =
    "[apply-update] service \"Kestrova Service\" did not stop within 15s — escalating to force-kill by PID";

// --- stopping the service ----------------------------------------------------------

TEST_F(DriverTest, StopOutcomes) {
  // Each row sets how the service behaves and then what must follow: success or refusal, the log
  // lines, whether taskkill ran, and whether the recovery actions were set again. A row without a
  // kill needs wantTaskkill false even when its swap is refused.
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
    // The service program has to be on disk, or the driver would find nothing to stop and return
    // at once.
    installed();
    svc_ = c.svc;
    systemDirOK_ = c.systemDir;
    runner_->calls.clear();
    log_.clear();
    // A new clock for each row keeps the elapsed time of one row out of the next.
    base::FakeClock clock;
    auto d = deps();
    d.clock = &clock;
    d.service.clock = &clock;
    upgrade::Driver drv(d);
    auto err = drv.stopServiceForSwap(kName, install_, c.svc.hasRestartActions);
    if (c.wantOK) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), kRefusal);
      // The escalation message puts the first wait at 15 s, so at least 10 s more must pass after
      // the force-kill attempt before the driver gives up.
      EXPECT_GE(clock.Elapsed(), 25s) << "both waits ran out";
    }
    for (const auto& l : c.wantLogs) EXPECT_TRUE(logged(l)) << l;
    const auto& calls = runner_->calls;
    bool killed = std::any_of(calls.begin(), calls.end(), [](const base::ProgramSpec& s) {
      // Matches the full program path and the whole argument list. Killing by image name could hit
      // processes other than the service's own.
      return s.program == kTaskkill && s.args == std::vector<std::string>{"/F", "/PID", "4120"};
    });
    EXPECT_EQ(killed, c.wantTaskkill);
    // The failureflag verb marks the recovery actions being set again. That is expected where the
    // swap is refused and the service had them, since it stays in use.
    EXPECT_EQ(runner_->count("failureflag") > 0, c.wantRearm);
    if (c.wantOK && c.svc.obeysStop) {
      EXPECT_FALSE(logged(kEscalating));
      EXPECT_EQ(runner_->count("failure"), c.svc.hasRestartActions ? 1 : 0)
          << "cleared once where it had them, never re-armed";
    }
  }
}

// A service with restart actions that died with a failure code may be restarted by the
// control manager: the swap waits out the settle watch before it goes on.
TEST_F(DriverTest, CrashedServiceWithRestartActionsIsWatchedBeforeTheSwap) {
  // The service starts out running and obeys the stop; from then on its query answer carries exit
  // code 1067, which together with the restart actions triggers the longer watch.
  installed();
  svc_.hasRestartActions = true;
  svc_.crashed = true;
  upgrade::Driver drv(deps());
  EXPECT_FALSE(drv.stopServiceForSwap(kName, install_, true));
  EXPECT_GE(clock_.Elapsed(), 35s) << "the restart watch ran";
  EXPECT_FALSE(logged(kEscalating));
  EXPECT_EQ(runner_->count("failureflag"), 0) << "the recovery actions stay cleared";
}

TEST_F(DriverTest, NoServiceProgramMeansNothingToStop) {
  // installed() is not called, so there is no kestrovad.exe. Without it the driver must not run a
  // single tool, even when told that there are restart actions.
  upgrade::Driver drv(deps());
  EXPECT_FALSE(drv.stopServiceForSwap(kName, install_, true));
  EXPECT_TRUE(runner_->calls.empty());
}

// --- the swap, as changes in the run's journal ------------------------------------------

TEST_F(DriverTest, UpgradeParksThePreviousInstallUntilTheCommit) {
  installed();
  staged();
  upgrade::Driver drv(deps());
  journal::Journal j;
  // Starts with a wrong value, so the check below shows that SwapIn wrote the result.
  std::string previous = "stale";
  // The swap is finished on disk but not final: its changes sit in the journal until Commit or
  // Undo. The checks before Commit look at this middle state, where both installs exist.
  auto err = drv.SwapIn(j, scratch_.Win("Kestrova.staging-x"), &previous);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "new a");
  EXPECT_EQ(previous, install_ + ".old");
  EXPECT_EQ(read("Kestrova.old\\data\\a.txt"), "old a");
  EXPECT_FALSE(exists("Kestrova.staging-x"));
  EXPECT_EQ(events_, std::vector<std::string>{"begin " + install_}) << "the block stays until a service runs";
  EXPECT_TRUE(logged("[apply-update] swap complete: " + install_ + " updated from " +
                     scratch_.Win("Kestrova.staging-x")));
  EXPECT_EQ(runner_->count("stop"), 1);
  // The record lies next to the install, not inside it, so it survives the renaming of the
  // folders. It names the parked install, which is what a later recovery needs to put it back.
  EXPECT_EQ(read("Kestrova.transaction"),
            upgrade::FormatRecord({upgrade::Phase::Swapped, install_ + ".old", true, false}))
      << "the next run can tell how far this one got";

  // From here there is no way back: the parked install is deleted, and the block is released as
  // healthy, having been held since before the service stopped.
  j.Commit();
  EXPECT_FALSE(exists("Kestrova.old")) << "the commit discards the parked install";
  EXPECT_EQ(events_, (std::vector<std::string>{"begin " + install_, "release healthy"}));
}

// The stop and its first query are made ready while the service still runs, so that
// their program starts are not paid while it is down; a swap that ends before the stop
// never runs them.
TEST_F(DriverTest, TheStopIsMadeReadyBeforeTheServiceGoesDown) {
  // The full trail is compared, so an extra program start or a changed order fails the row. In the
  // second row the staging tree is missing and its copy fails, so both prepared runs are destroyed
  // unused, the later one first.
  const struct {
    const char* what;
    const char* staging;
    bool wantOK;
    std::vector<std::string> wantTrail;
  } cases[] = {
      {"upgrade",
       "Kestrova.staging-x",
       true,
       {"prepare stop", "prepare query", "qfailure", "prepared:", "stop", "prepared:", "query"}},
      {"the swap ends before the stop",
       "other-volume\\missing",
       false,
       {"prepare stop", "prepare query", "qfailure", "drop query", "drop stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row leaves the new install in place and the rows share one scratch folder, so both
    // trees are cleared before the old one is written again.
    fs::remove_all(scratch_.Host("Kestrova"));
    fs::remove_all(scratch_.Host("Kestrova.old"));
    installed();
    staged();
    svc_ = FakeService{};
    runner_->trail.clear();
    upgrade::Driver drv(deps());
    journal::Journal j;
    // The out parameter may be null when the caller does not need the parked path.
    base::Error err = drv.SwapIn(j, scratch_.Win(c.staging), nullptr);
    EXPECT_EQ(!err, c.wantOK) << err.message();
    EXPECT_EQ(runner_->trail, c.wantTrail);
    j.Commit();
  }
}

TEST_F(DriverTest, FreshInstallPromotesStagingByRename) {
  staged();
  upgrade::Driver drv(deps());
  journal::Journal j;
  std::string previous = "stale";
  ASSERT_FALSE(drv.SwapIn(j, scratch_.Win("Kestrova.staging-x"), &previous));
  // Empty tells the caller that there was no previous install, so a leftover value can't be taken
  // for a path to restore.
  EXPECT_EQ(previous, "");
  EXPECT_EQ(read("Kestrova\\kestrovad.exe"), "new service");
  EXPECT_TRUE(runner_->calls.empty()) << "no service to stop or restart";
  EXPECT_FALSE(exists("Kestrova.transaction")) << "nothing to roll back to, nothing to record";
  EXPECT_TRUE(logged("[apply-update] fresh install: promoting " + scratch_.Win("Kestrova.staging-x") + " → " +
                     install_));
}

// Every way a swap or what follows it can fail is undone by the journal alone: the
// previous install back, its service running again with its recovery actions, the
// block released after that, the record gone.
TEST_F(DriverTest, TheUndoPutsThePreviousInstallAndServiceBack) {
  // The rows fail at three depths: before anything is moved, after the old install is parked but
  // before the new one is in place, and after a complete swap. The same undo has to bring back the
  // same state from each.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool swapFails;
    bool addNewService;
  } cases[] = {
      {"refused stop", [this] { svc_.obeysStop = false, svc_.killable = false; }, true, false},
      {"staging gone at the promote", [this] { fs::remove_all(scratch_.Host("Kestrova.staging-x")); }, true,
       false},
      {"the new service failed its checks", [] {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(scratch_.Host("Kestrova"));
    installed();
    staged();
    svc_ = FakeService{};
    svc_.hasRestartActions = true;
    // Runs after the defaults are set; earlier, the reset of svc_ would wipe out what the refused
    // stop row arranges.
    c.arrange();
    runner_->calls.clear();
    events_.clear();
    upgrade::Driver drv(deps());
    journal::Journal j;
    std::string previous;
    base::Error err = drv.SwapIn(j, scratch_.Win("Kestrova.staging-x"), &previous);
    EXPECT_EQ(static_cast<bool>(err), c.swapFails) << err.message();
    if (c.addNewService) {
      // Adds the new service as one more change on top of the swap, so that the undo has to deal
      // with it before the folders can go back.
      ASSERT_FALSE(j.Do(drv.NewServiceChange()));
    }
    journal::UndoReport r = j.Undo();
    EXPECT_TRUE(r.Complete()) << r.Err().message();
    EXPECT_EQ(read("Kestrova\\data\\a.txt"), "old a");
    EXPECT_FALSE(exists("Kestrova.old"));
    EXPECT_FALSE(exists("Kestrova.transaction"));
    EXPECT_TRUE(svc_.running) << "the previous service runs again";
    // The plain "release" tells the undo apart from a commit, which releases as healthy.
    EXPECT_EQ(events_, (std::vector<std::string>{"begin " + install_, "release"}));
    EXPECT_GT(runner_->count("failureflag"), 0) << "its recovery actions are set again";
    upgrade::Undone u = upgrade::ReadUndo(r, !c.swapFails);
    // In the refused row the service was never brought down, so stopped may be false there. The
    // std::string makes this a comparison of text rather than of pointers.
    EXPECT_TRUE(u.stopped || c.what == std::string("refused stop"));
    EXPECT_FALSE(u.restoreErr);
  }
}

TEST_F(DriverTest, StagingOnAnotherVolumeIsCopiedNextToTheInstall) {
  installed();
  staged("other-volume\\stage");
  // A zero-length file in a subfolder shows that the copy goes down into folders and does not skip
  // empty files.
  write("other-volume\\stage\\empty-dir\\.keep", "");
  upgrade::Driver drv(deps());
  journal::Journal j;
  ASSERT_FALSE(drv.SwapIn(j, scratch_.Win("other-volume\\stage"), nullptr));
  j.Commit();
  const std::string scratchDir = scratch_.Win("Kestrova.staging-0123abcd");
  EXPECT_TRUE(logged("[apply-update] staging copied to same-volume scratch: " + scratchDir));
  EXPECT_EQ(read("Kestrova\\data\\a.txt"), "new a");
  EXPECT_TRUE(exists("Kestrova\\empty-dir\\.keep"));
  // The scratch copy became the install by a rename, so nothing is left under its name.
  EXPECT_FALSE(exists("Kestrova.staging-0123abcd"));
  EXPECT_FALSE(exists("Kestrova.old")) << "discarded at the commit";
  EXPECT_EQ(read("other-volume\\stage\\data\\a.txt"), "new a") << "the original staging is left alone";
}

TEST_F(DriverTest, SameVolumeStagingErrors) {
  upgrade::Driver drv(deps());
  journal::Journal j;
  // A missing staging tree cannot be copied; the scratch name is removed again.
  auto r = drv.ensureSameVolumeStaging(j, scratch_.Win("other-volume\\missing"), install_);
  // Just the start of the message is compared, because the rest comes from the system and differs
  // between platforms.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("copy staging to same-volume scratch " +
                                          base::Quote(scratch_.Win("Kestrova.staging-0123abcd")) + ": ",
                                      0),
            0u)
      << r.error().message();
  EXPECT_FALSE(exists("Kestrova.staging-0123abcd"));
  // A failed copy cleans up after itself and records no change, so an undo has nothing to do for
  // it.
  EXPECT_TRUE(j.Empty());
  // A parent that does not exist cannot hold the scratch directory.
  auto r2 =
      drv.ensureSameVolumeStaging(j, scratch_.Win("other-volume\\x"), scratch_.Win("nowhere\\Kestrova"));
  // This staging tree is missing too, yet the error is about creating the folder: the scratch
  // directory is made before the copy begins.
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message().rfind(
                "create same-volume staging dir in " + base::Quote(scratch_.Win("nowhere")) + ": ", 0),
            0u)
      << r2.error().message();
}

// --- finishing what an earlier run left --------------------------------------------------

TEST_F(DriverTest, TheNextRunFinishesAnInterruptedUpgrade) {
  // Each row lays out the folders and the record as a stopped run would leave them, then names the
  // files that must exist afterwards and the names that must be gone.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::map<std::string, std::string> want;  // files after the recovery
    std::vector<std::string> gone;
  } cases[] = {
      {"swapped, never committed: the new install goes, the previous comes back",
       [this] {
         // Both trees are complete and the new one is in use, but the record stops at Swapped, so
         // the run never reached its commit and the parked install wins.
         write("Kestrova\\kestrovad.exe", "new service");
         write("Kestrova\\data\\a.txt", "new a");
         write("Kestrova.old\\kestrovad.exe", "old service");
         write("Kestrova.old\\data\\a.txt", "old a");
         write("Kestrova.transaction",
               upgrade::FormatRecord({upgrade::Phase::Swapped, install_ + ".old", true, true}));
       },
       {{"Kestrova\\kestrovad.exe", "old service"}, {"Kestrova\\data\\a.txt", "old a"}},
       {"Kestrova.old", "Kestrova.failed", "Kestrova.transaction"}},
      {"killed inside the entry-by-entry park: the unmoved entries stay, the moved ones come back",
       [this] {
         // The old install is split in two: data was not moved yet and the service program already
         // was. Throwing away the Kestrova folder as a failed install would lose a.txt, so the
         // recovery has to merge the halves.
         write("Kestrova\\data\\a.txt", "old a");
         write("Kestrova.old\\kestrovad.exe", "old service");
         write("Kestrova.transaction",
               upgrade::FormatRecord({upgrade::Phase::Begun, install_ + ".old", true, false}));
       },
       {{"Kestrova\\kestrovad.exe", "old service"}, {"Kestrova\\data\\a.txt", "old a"}},
       {"Kestrova.old", "Kestrova.failed", "Kestrova.transaction"}},
      {"committed: only the parked install is removed",
       [this] {
         // The parked folder has a numbered name, so the recovery has to take it from the record
         // and not assume .old.
         write("Kestrova\\kestrovad.exe", "new service");
         write("Kestrova.old-1\\kestrovad.exe", "old service");
         write("Kestrova.transaction",
               upgrade::FormatRecord({upgrade::Phase::Committed, install_ + ".old-1", false, false}));
       },
       {{"Kestrova\\kestrovad.exe", "new service"}},
       {"Kestrova.old-1", "Kestrova.transaction"}},
      {"no record: the newest numbered parking name holds the previous install",
       [this] {
         // Of .old and .old-2 the higher number is the newer one. The plain .old is left where it
         // is, contents included, as nothing ties it to this upgrade.
         write("Kestrova\\data\\half.txt", "half");
         write("Kestrova.old\\kestrovad.exe", "stale service");
         write("Kestrova.old-2\\kestrovad.exe", "old service");
       },
       {{"Kestrova\\kestrovad.exe", "old service"}, {"Kestrova.old\\kestrovad.exe", "stale service"}},
       {"Kestrova.old-2", "Kestrova.failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the leftovers of the row before, including Kestrova.failed, so the names that must
    // be gone are judged for this row alone.
    for (const char* d : {"Kestrova", "Kestrova.old", "Kestrova.old-1", "Kestrova.old-2", "Kestrova.failed"})
      fs::remove_all(scratch_.Host(d));
    fs::remove(scratch_.Host("Kestrova.transaction"));
    c.arrange();
    svc_ = FakeService{};
    // Starts stopped, so finding it running later shows that the recovery started it. The runner's
    // calls are not cleared between rows, and the check after the loop counts over all of them.
    svc_.running = false;
    upgrade::Driver drv(deps());
    base::Error err = drv.RecoverInterruptedUpgrade();
    ASSERT_FALSE(err) << err.message();
    for (const auto& [rel, text] : c.want) EXPECT_EQ(read(rel), text) << rel;
    for (const std::string& rel : c.gone) EXPECT_FALSE(exists(rel)) << rel;
    // With the upgrade committed there is nothing to restore, so this row makes no claim about the
    // service.
    if (std::string(c.what).starts_with("committed")) continue;
    EXPECT_TRUE(svc_.running) << "the service it found stopped is started again";
  }
  // A recorded rollback re-arms the recovery actions the swap cleared.
  EXPECT_GT(runner_->count("failureflag"), 0);
}

// Unix links stand in for junctions, which Wine cannot make.
#ifndef _WIN32
TEST_F(DriverTest, ALinkWhereTheParkedInstallShouldBeIsRefused) {
  // The record names a link that leads to a foreign folder. Following it would put someone else's
  // files in place as the previous install, so the recovery must return an error and leave the
  // install folder without a service program.
  write("elsewhere\\kestrovad.exe", "not ours");
  fs::create_directory_symlink(scratch_.Host("elsewhere"), scratch_.Host("Kestrova.old"));
  write("Kestrova.transaction",
        upgrade::FormatRecord({upgrade::Phase::Swapped, install_ + ".old", true, false}));
  upgrade::Driver drv(deps());
  base::Error err = drv.RecoverInterruptedUpgrade();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("is not a parked install"), std::string::npos) << err.message();
  EXPECT_FALSE(exists("Kestrova\\kestrovad.exe"));
}
#endif

// --- ending the app's processes ----------------------------------------------------------

TEST_F(DriverTest, TerminateRunningAppEndsProcessesUnderTheDirectory) {
  // PID 0 has no image here and can't be opened, like 14; both are passed over without stopping
  // the walk. The list mixes paths inside and outside so that a plain text comparison would get
  // some of them wrong.
  procs_.pids = {0, 10, 11, 12, 13, 14};
  images_ = {{10, "C:\\KESTROVA\\Kestrova.exe"},
             {11, "C:\\Kestrova2\\Kestrova.exe"},  // a sibling whose name only starts the same
             {12, "C:\\Kestrova\\sub\\..\\Kestrova Helper.exe"},
             {13, "C:\\Kestrova\\stuck.exe"}};  // 14 cannot be opened
  failTerminate_ = 13;
  upgrade::Driver drv(deps());
  // The trailing backslash must not matter. Process 10 matches despite its capitals, 11 does not
  // because the folder name has to end at a separator, and 12 matches once sub\.. is resolved.
  drv.terminateRunningApp("C:\\Kestrova\\");
  // 13 is under the directory as well but its termination fails, which is logged and does not keep
  // the others from being ended.
  EXPECT_EQ(killed_, (std::vector<uint32_t>{10, 12}));
  EXPECT_TRUE(logged("[uninstall] killing process 10 (C:\\KESTROVA\\Kestrova.exe) under install dir"));
  EXPECT_TRUE(logged("[uninstall] warning: TerminateProcess 13: Access is denied."));
  EXPECT_TRUE(logged("[uninstall] waiting 2s for handles to be released ..."));
  // One wait after the whole walk, not one for each process.
  EXPECT_EQ(clock_.Slept(), std::vector<base::Duration>{2s});

  // Letter case beyond ASCII counts too: a folder named in another script.
  killed_.clear();
  // Ä and ä differ outside ASCII, so folding just A to Z would leave this process running.
  procs_.pids = {20};
  images_ = {{20, "C:\\ÄRGER\\Kestrova.exe"}};
  drv.terminateRunningApp("C:\\ärger");
  EXPECT_EQ(killed_, (std::vector<uint32_t>{20}));
}

TEST_F(DriverTest, TerminateRunningAppFallbacks) {
  upgrade::Driver drv(deps());
  // A snapshot that opens but yields no first entry is logged and ends the attempt, without the
  // fallback.
  procs_.firstErr = base::Errorf("No more files.");
  drv.terminateRunningApp(install_);
  EXPECT_TRUE(logged("[uninstall] warning: Process32First: No more files."));
  EXPECT_TRUE(clock_.Slept().empty()) << "no wait after a failed first entry";

  // firstErr is still set, but the snapshot error comes first and leads to the fallback: without a
  // process list, paths can't be checked and the app is ended by image name.
  procs_.snapshotErr = base::Errorf("Access is denied.");
  drv.terminateRunningApp(install_);
  EXPECT_TRUE(
      logged("[uninstall] warning: CreateToolhelp32Snapshot: Access is denied.  falling back to name-kill"));
  EXPECT_TRUE(logged("[uninstall] terminating \"Kestrova Helper.exe\" (by name  fallback) ..."));
  // Keeps the taskkill calls alone and compares them in order, so a third name or a kill by PID
  // would fail the check.
  std::vector<std::vector<std::string>> byName;
  for (const auto& s : runner_->calls) {
    if (s.program == kTaskkill) byName.push_back(s.args);
  }
  EXPECT_EQ(byName, (std::vector<std::vector<std::string>>{{"/F", "/IM", "Kestrova.exe"},
                                                           {"/F", "/IM", "Kestrova Helper.exe"}}));
  // A single wait in total: the fallback made it, as the first call made none.
  EXPECT_EQ(clock_.Slept(), std::vector<base::Duration>{2s});
}

TEST_F(DriverTest, KillSwitchDefaultsOnlyLog) {
  installed();
  staged();
  auto d = deps();
  // Leaves both hooks empty, and calling an empty std::function throws, so the driver has to
  // supply a replacement that logs.
  d.killSwitch = {};
  // A service that can't be stopped makes the swap fail after the block would have been raised, so
  // the undo that follows reaches the release as well.
  svc_.obeysStop = false;
  svc_.killable = false;
  upgrade::Driver drv(d);
  journal::Journal j;
  EXPECT_TRUE(drv.SwapIn(j, scratch_.Win("Kestrova.staging-x"), nullptr));
  j.Undo();
  EXPECT_TRUE(logged("[upgrade-block] no kill-switch block available (nothing raised)"));
  EXPECT_TRUE(logged("[upgrade-block] no kill-switch block available (nothing released)"));
}

}  // namespace
