// Fakes of every step group of the install pipeline (setup/pipeline/steps.h) over one
// shared record: each step writes its name into one call list (so a test sees the
// order across groups), returns the error a test put in fail[name], or throws when a
// test put a text in throws[name]. The steps that move trees do so through the file
// system the pipeline inspects, so a test can look at what is left behind.
//
//   testutil::FakeInstall f(fs);
//   f.rec.fail["extract"] = base::New("short read");
//   base::Error err = f.run(pc);
//   EXPECT_EQ(f.rec.calls.back(), "unlock");
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/fs.h"
#include "journal/fschange.h"
#include "setup/pipeline/pipeline.h"
#include "setup/pipeline/steps.h"

namespace testutil {

struct StepRecord {
  std::vector<std::string> calls;
  std::map<std::string, base::Error> fail;    // the error a step returns
  std::map<std::string, std::string> throws;  // the text of the exception a step throws
  progress::ProgressController* pc = nullptr;
  std::map<std::string, progress::Progress> phases;  // what each step saw published

  base::Error step(const std::string& name) {
    calls.push_back(name);
    if (pc) phases[name] = pc->Get();
    if (auto t = throws.find(name); t != throws.end()) throw std::runtime_error(t->second);
    auto it = fail.find(name);
    return it == fail.end() ? base::Error::success() : it->second;
  }
};

// Windows 7 SP1 at the floor, nothing missing.
inline floorgate::Result win7SP1() {
  floorgate::Result v;
  v.Major = 6;
  v.Minor = 1;
  v.Build = 7601;
  v.ServicePackMajor = 1;
  v.Reason = "Windows 7 SP1 build 7601 \u2014 at the Windows 7 SP1 floor, proceeding";
  return v;
}

// Steps: detect, installDir, lock (its release: unlock), versionFromBinary, versionFromARP.
class FakePreflight : public setup::PreflightSteps {
 public:
  explicit FakePreflight(StepRecord& r) : r_(r) {}
  floorgate::Result FloorVerdict() override {
    r_.step("detect").ignore();
    return verdict;
  }
  base::Result<std::string> InstallDir() override {
    if (base::Error e = r_.step("installDir")) return e;
    return installDir;
  }
  base::Result<applylock::ApplyLock> AcquireApplyLock(const std::string&, base::Duration wait) override {
    lockWait = wait;
    if (base::Error e = r_.step("lock")) return e;
    return applylock::ApplyLock([this] { r_.calls.push_back("unlock"); });
  }
  base::Result<std::string> VersionFromBinary() override {
    r_.step("versionFromBinary").ignore();
    return installedVersion;
  }
  base::Result<std::string> VersionFromARP() override {
    if (base::Error e = r_.step("versionFromARP")) return e;
    return base::New("no key");
  }

  floorgate::Result verdict = win7SP1();
  std::string installDir = "C:\\Program Files\\Kestrova";
  std::string installedVersion = "10.0.60";
  base::Duration lockWait{-1};

 private:
  StepRecord& r_;
};

// Steps: netfx, release.
class FakeNetFx : public setup::NetFxSteps {
 public:
  explicit FakeNetFx(StepRecord& r) : r_(r) {}
  base::Result<bool> Ensure(const setup::NetFxRequest& req) override {
    workDir = req.workDir;
    if (events) events(req);
    if (base::Error e = r_.step("netfx")) return e;
    return reboot;
  }
  base::Result<uint32_t> InstalledRelease() override {
    if (base::Error e = r_.step("release")) return e;
    return release;
  }

  bool reboot = false;
  uint32_t release = 528040;
  std::function<void(const setup::NetFxRequest&)> events;  // what the .NET step reports
  std::string workDir;

 private:
  StepRecord& r_;
};

// Steps: purge, recover, "removeOrRotate <dir>" (removes dir), legacy.
class FakeRepair : public setup::RepairSteps {
 public:
  FakeRepair(StepRecord& r, host::FileSystem& fs) : r_(r), fs_(fs) {}
  // The first purge is "purge", the one after the legacy removal "purgeAgain".
  base::Error PurgePendingDeletes(const std::string&, const base::LogFunc&) override {
    return r_.step(purges_++ == 0 ? "purge" : "purgeAgain");
  }
  base::Error RecoverInterruptedSwap(const std::string&, const base::LogFunc&) override {
    return r_.step("recover");
  }
  base::Error RemoveOrRotate(const std::string& dir) override {
    base::Error e = r_.step("removeOrRotate " + dir);
    if (!e) fs_.RemoveAll(dir).ignore();
    return e;
  }
  void RemoveRotatedSlots(const std::string& dir) override { slotsSwept.push_back(dir); }
  base::Error SecureSharedStateDir() override {
    ++stateDirSecured;
    return stateDirErr;
  }
  int stateDirSecured = 0;
  base::Error stateDirErr;
  base::Error RemoveLegacy(progress::ProgressController&) override { return r_.step("legacy"); }

  std::vector<std::string> slotsSwept;

 private:
  int purges_ = 0;
  StepRecord& r_;
  host::FileSystem& fs_;
};

// Steps: extract (leaves a partial tree behind whatever it returns, as a broken
// extraction does), verify.
class FakeStaging : public setup::StagingSteps {
 public:
  FakeStaging(StepRecord& r, host::FileSystem& fs) : r_(r), fs_(fs) {}
  base::Error ExtractPayload(const std::string& staging) override {
    fs_.Mkdir(staging).ignore();
    fs_.Mkdir(staging + "\\app").ignore();
    if (auto f = fs_.Create(staging + "\\kestrovad.exe", host::CreateMode::Exclusive)) {
      (*f)->Write("MZ").error().ignore();
      (*f)->Close().ignore();
    }
    return r_.step("extract");
  }
  base::Error VerifyPayloadManifest(const std::string&) override { return r_.step("verify"); }

 private:
  StepRecord& r_;
  host::FileSystem& fs_;
};

// Step: swap (parks an existing install at ".old" and promotes the staging tree, each a
// rename change in the run's journal, so the run's undo shows on disk).
class FakeSwap : public setup::SwapSteps {
 public:
  FakeSwap(StepRecord& r, host::FileSystem& fs) : r_(r), fs_(fs) {}
  base::Error SwapStagingIntoInstall(journal::Journal& j, const std::string& staging,
                                     std::string* previous) override {
    if (base::Error e = r_.step("swap")) return e;
    const std::string installDir = staging.substr(0, staging.size() - std::string(".staging").size());
    if (!freshInstall && fs_.Stat(installDir)) {
      if (base::Error e = j.Do(std::make_unique<journal::RenameChange>(fs_, installDir, installDir + ".old")))
        return e;
    }
    if (base::Error e = j.Do(std::make_unique<journal::RenameChange>(fs_, staging, installDir))) return e;
    *previous = freshInstall ? "" : installDir + ".old";
    return base::Error::success();
  }

  bool freshInstall = false;  // nothing is parked, and previous stays ""

 private:
  StepRecord& r_;
  host::FileSystem& fs_;
};

// Steps: roll, settle (records what the undo left; returns settleResult, else the
// run's error). onRoll runs inside the registration (a test closes the window there).
class FakePostSwap : public setup::PostSwapSteps {
 public:
  explicit FakePostSwap(StepRecord& r) : r_(r) {}
  base::Error RegisterAndProve(journal::Journal&, const setup::RollRequest& req) override {
    roll = req;
    if (onRoll) onRoll();
    return r_.step("roll");
  }
  void RecordSequence(const setup::RollRequest&) override {}
  base::Error Settle(const base::Error& err, const journal::UndoReport& undone, bool swapped,
                     const setup::RollRequest&) override {
    r_.step("settle").ignore();
    settled = {err, swapped, undone.steps.size()};
    return settleResult ? settleResult : err;
  }

  struct Settled {
    base::Error err;
    bool swapped = false;
    size_t undoneSteps = 0;
  };
  setup::RollRequest roll;
  std::function<void()> onRoll;
  base::Error settleResult;
  Settled settled;

 private:
  StepRecord& r_;
};

// Steps: arp, startMenu, desktop, logsDir.
class FakeShellEntries : public setup::ShellEntrySteps {
 public:
  explicit FakeShellEntries(StepRecord& r) : r_(r) {}
  base::Error WriteARPEntry(const std::string&) override { return r_.step("arp"); }
  base::Error WriteStartMenuShortcut(const std::string&) override { return r_.step("startMenu"); }
  base::Error WriteDesktopShortcut(const std::string&) override { return r_.step("desktop"); }
  base::Error EnsureSharedLogsDir() override { return r_.step("logsDir"); }

 private:
  StepRecord& r_;
};

// Steps: ngen, shellLaunch, tokenLaunch.
class FakeLaunch : public setup::LaunchSteps {
 public:
  explicit FakeLaunch(StepRecord& r) : r_(r) {}
  void NGenInstallApp(const std::string&) override { r_.step("ngen").ignore(); }
  bool ShellLaunchPreferred() override { return shellPreferred; }
  base::Error LaunchViaShell(const std::string&) override { return r_.step("shellLaunch"); }
  base::Error LaunchDeElevated(const std::string& app) override {
    launchedApp = app;
    return r_.step("tokenLaunch");
  }

  bool shellPreferred = false;
  std::string launchedApp;

 private:
  StepRecord& r_;
};

// Step: box. Keeps the log lines and, for each box, what had happened when it appeared.
class FakeUser : public setup::UserFacing {
 public:
  explicit FakeUser(StepRecord& r) : r_(r) {}
  struct Box {
    std::string caption, body;
    bool isError;
    size_t pausesBefore;  // sleeps taken when the box appeared
    std::string lastLog;  // the log line written just before it
  };
  void ShowMessageBox(const std::string& caption, const std::string& body, bool isError) override {
    r_.step("box").ignore();
    boxes.push_back({caption, body, isError, clock.Slept().size(), log.empty() ? "" : log.back()});
  }
  void Log(const std::string& line) override { log.push_back(shown ? shown(line) : line); }
  base::Clock& Clock() override { return clock; }

  // How a log line is kept: a test on a temporary folder may show the folder as the
  // path it stands for.
  std::function<std::string(const std::string&)> shown;
  base::FakeClock clock;
  std::vector<std::string> log;
  std::vector<Box> boxes;

 private:
  StepRecord& r_;
};

// Every group faked over one record, connected as the pipeline takes them.
class FakeInstall {
 public:
  explicit FakeInstall(host::FileSystem& fs)
      : fs_(fs),
        preflight(rec),
        netfx(rec),
        repair(rec, fs),
        staging(rec, fs),
        swap(rec, fs),
        postSwap(rec),
        shellEntries(rec),
        launch(rec),
        user(rec) {}

  setup::InstallSteps steps() {
    return {preflight, netfx, repair, staging, swap, postSwap, shellEntries, launch, user, fs_};
  }
  base::Error run(progress::ProgressController& pc, const setup::InstallOptions& opt = {}) {
    rec.pc = &pc;
    return setup::RunInstall(pc, steps(), opt);
  }

 private:
  host::FileSystem& fs_;

 public:
  StepRecord rec;
  FakePreflight preflight;
  FakeNetFx netfx;
  FakeRepair repair;
  FakeStaging staging;
  FakeSwap swap;
  FakePostSwap postSwap;
  FakeShellEntries shellEntries;
  FakeLaunch launch;
  FakeUser user;
};

}  // namespace testutil
