// The post-swap decision on every path of the kill-switch table, the settle of a
// failed swap, the repair of an interrupted swap, and the version probe.
#include "upgrade/rollback.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "memfs.h"
#include "base/fmt.h"

namespace {

using upgrade::RollbackFailedError;
using upgrade::RolledBackError;
using upgrade::StepError;

const char* kInstall = "C:\\Program Files\\Kestrova";
const char* kPrevious = "C:\\Program Files\\Kestrova.old";

// Scripted answers for each post-swap step, and the calls in order.
struct Script {
  base::Error registerErr, versionErr, healthErr, restoreErr, reRegisterErr, launchErr, commitErr;
  std::vector<bool> running;  // answers of PollRunning with 20 s, in turn (false when used up)
  bool runningNow = false;
  bool runningNowThrows = false;
  int remaining = 0;
  bool liftThrows = false;
};

struct Fake {
  Script s;
  std::vector<std::string> calls;
  std::vector<std::string> log;
  int registers = 0;

  upgrade::PostSwapSteps steps() {
    upgrade::PostSwapSteps p;
    p.Register = [this](const std::string& exe, const std::string& verb) {
      calls.push_back("register " + exe + " " + verb);
      return registers++ == 0 ? s.registerErr : s.reRegisterErr;
    };
    p.VerifyVersion = [this](const std::string& exe, const std::string& v) {
      calls.push_back("version " + exe + " " + v);
      return s.versionErr;
    };
    p.CheckHealth = [this](const std::string& svc, const std::string& v) {
      calls.push_back("health " + svc + " " + v);
      return s.healthErr;
    };
    p.Restore = [this](const std::string& prev) {
      calls.push_back("restore " + prev);
      return s.restoreErr;
    };
    p.Start = [this](const std::string& svc) { calls.push_back("start " + svc); };
    p.PollRunning = [this](const std::string&, base::Duration d) {
      if (d == base::Duration::zero()) {
        calls.push_back("running-now");
        if (s.runningNowThrows) throw std::runtime_error("query blew up");
        return s.runningNow;
      }
      calls.push_back("poll " + base::FormatDuration(d));
      bool r = !s.running.empty() && s.running.front();
      if (!s.running.empty()) s.running.erase(s.running.begin());
      return r;
    };
    p.LaunchApp = [this](const std::string& app) {
      calls.push_back("launch " + app);
      return s.launchErr;
    };
    p.DiscardPrevious = [this](const std::string& prev) { calls.push_back("discard " + prev); };
    p.LiftBlock = [this] {
      calls.push_back("lift");
      if (s.liftThrows) throw std::runtime_error("engine gone");
      return s.remaining;
    };
    p.CommitSequence = [this] {
      calls.push_back("commit");
      return s.commitErr;
    };
    p.Logf = [this](const std::string& line) { log.push_back(line); };
    return p;
  }
  base::Error run(const std::string& previous) {
    return upgrade::Run(kInstall, "Kestrova Service", "10.0.64", previous, steps());
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

const std::string kExe = "C:\\Program Files\\Kestrova\\kestrovad.exe";
const std::string kApp = "C:\\Program Files\\Kestrova\\app\\Kestrova.exe";
const std::string kReg = "register " + kExe + " install";
const std::string kVer = "version " + kExe + " 10.0.64";
const std::string kHealth = "health Kestrova Service 10.0.64";
const std::string kRestore = std::string("restore ") + kPrevious;
const std::string kStart = "start Kestrova Service";
const std::string kLaunch = "launch " + kApp;

TEST(PostSwap, AllStepsPassCommitsAndDiscards) {
  for (bool commitFails : {false, true}) {
    Fake f;
    if (commitFails) f.s.commitErr = base::New("disk full");
    EXPECT_FALSE(f.run(kPrevious));
    EXPECT_EQ(f.calls,
              (std::vector<std::string>{kReg, kVer, kHealth, "commit", std::string("discard ") + kPrevious}));
    EXPECT_EQ(f.logged("[install] warning: could not record the update sequence number (the update itself is "
                       "healthy and stays): disk full"),
              commitFails);
  }
}

TEST(PostSwap, FreshInstallFailureStandsWithoutRollback) {
  Fake f;
  f.s.healthErr = base::New("the new daemon did not prove healthy: x");
  base::Error err = f.run("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "install: post-install health check: the new daemon did not prove healthy: x");
  EXPECT_TRUE(base::As<StepError>(err));
  EXPECT_EQ(f.calls, (std::vector<std::string>{kReg, kVer, kHealth}));  // no restore, no lift, files stay
}

TEST(PostSwap, RollbackOutcomes) {
  const std::string lift = "lift";
  struct Case {
    const char* name;
    Script s;
    std::vector<std::string> calls;
    std::string message;
    bool rolledBack;     // RolledBackError, else RollbackFailedError
    bool appLaunched;    // RolledBackError
    bool restored;       // RollbackFailedError
    int blockRemaining;  // RollbackFailedError
    std::vector<std::string> logs;
  };
  auto script = [](auto fill) {
    Script s;
    fill(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"registration fails: the checks are skipped, previous runs again",
       script([](Script& s) {
         s.registerErr = base::New("exit status 1");
         s.running = {true};
       }),
       {kReg, kRestore, kStart, "poll 20s", kLaunch},
       "install: service registration: exit status 1; the previous install was restored and its service is "
       "running again",
       true,
       true,
       false,
       0,
       {"[install] post-swap failure (install: service registration: exit status 1) -- rolling back to the "
        "previous install"}},
      {"health fails, relaunch fails",
       script([](Script& s) {
         s.healthErr = base::New("unhealthy");
         s.running = {true};
         s.launchErr = base::New("find explorer: none");
       }),
       {kReg, kVer, kHealth, kRestore, kStart, "poll 20s", kLaunch},
       "install: post-install health check: unhealthy; the previous install was restored and its service is "
       "running again",
       true,
       false,
       false,
       0,
       {"[install] warning: de-elevated relaunch of the restored app failed (find explorer: none)"}},
      {"restored service only runs after re-registration",
       script([](Script& s) {
         s.versionErr = base::New("stale");
         s.running = {false, true};
         s.reRegisterErr = base::New("exit status 5");
       }),
       {kReg, kVer, kRestore, kStart, "poll 20s", kReg, kStart, "poll 20s", kLaunch},
       "install: post-install version check: stale; the previous install was restored and its service is "
       "running "
       "again",
       true,
       true,
       false,
       0,
       {"[install] the restored previous service is not RUNNING -- re-registering it from the restored "
        "install",
        "[install] re-registering the restored service failed: exit status 5"}},
      {"restored service never runs: lifted",
       script([](Script& s) {
         s.healthErr = base::New("unhealthy");
         s.remaining = 0;
       }),
       {kReg, kVer, kHealth, kRestore, kStart, "poll 20s", kReg, kStart, "poll 20s", lift},
       "install: post-install health check: unhealthy; the previous install was restored but its service did "
       "not "
       "reach RUNNING",
       false,
       false,
       true,
       0,
       {"[install] the restored previous service did not reach RUNNING -- the user must reinstall",
        "[install] kill-switch lift: 0 of our filter(s) still in force"}},
      {"files not back, service not running: lifted, some remain",
       script([](Script& s) {
         s.healthErr = base::New("unhealthy");
         s.restoreErr = base::New("access denied");
         s.remaining = 2;
       }),
       {kReg, kVer, kHealth, kRestore, "running-now", lift},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       false,
       false,
       false,
       2,
       {"[install] ROLLBACK FAILED: access denied -- the user must reinstall",
        "[install] lifting the kill-switch block because the restore failed and the service is not running",
        "[install] kill-switch lift: 2 of our filter(s) still in force"}},
      {"files not back, service reads RUNNING: not lifted under it",
       script([](Script& s) {
         s.healthErr = base::New("unhealthy");
         s.restoreErr = base::New("access denied");
         s.runningNow = true;
       }),
       {kReg, kVer, kHealth, kRestore, "running-now"},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       false,
       false,
       false,
       1,
       {"[install] the restore failed but the service reads RUNNING (the new daemon is still alive): NOT "
        "lifting "
        "the kill-switch block under a working daemon"}},
      {"running test throws: counts as not running",
       script([](Script& s) {
         s.healthErr = base::New("unhealthy");
         s.restoreErr = base::New("access denied");
         s.runningNowThrows = true;
       }),
       {kReg, kVer, kHealth, kRestore, "running-now", lift},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       false,
       false,
       false,
       0,
       {"[install] lifting the kill-switch block because the restore failed and the service is not running"}},
      {"lift throws: counted as not lifted",
       script([](Script& s) {
         s.healthErr = base::New("unhealthy");
         s.restoreErr = base::New("access denied");
         s.liftThrows = true;
       }),
       {kReg, kVer, kHealth, kRestore, "running-now", lift},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       false,
       false,
       false,
       1,
       {"[install] the kill-switch lift panicked (engine gone) -- treating the block as NOT lifted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.s = c.s;
    base::Error err = f.run(kPrevious);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(f.calls, c.calls);
    for (const auto& line : c.logs) EXPECT_TRUE(f.logged(line)) << line;
    // The first failure stays the cause, whatever the rollback did.
    EXPECT_TRUE(base::As<StepError>(err));
    if (c.rolledBack) {
      auto rb = base::As<RolledBackError>(err);
      ASSERT_TRUE(rb);
      EXPECT_EQ(rb->AppLaunched, c.appLaunched);
    } else {
      auto rf = base::As<RollbackFailedError>(err);
      ASSERT_TRUE(rf);
      EXPECT_EQ(rf->Restored, c.restored);
      EXPECT_EQ(rf->BlockRemaining, c.blockRemaining);
    }
  }
}

TEST(SettleSwap, Outcomes) {
  base::Error swapErr = base::New("install: swap staging into install: held");
  struct Case {
    bool hadService, running;
    int remaining;
    std::vector<std::string> calls;
    bool rollbackFailed;
  };
  const std::vector<Case> cases = {
      {false, false, 0, {}, false},
      {true, true, 0, {"start", "poll 20s", "launch app"}, false},
      {true, false, 3, {"start", "poll 20s", "lift"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls, log;
    upgrade::ServiceSteps s;
    s.Service = "Kestrova Service";
    s.App = "app";
    s.Start = [&](const std::string&) { calls.push_back("start"); };
    s.PollRunning = [&](const std::string&, base::Duration d) {
      calls.push_back("poll " + base::FormatDuration(d));
      return c.running;
    };
    s.LaunchApp = [&](const std::string& a) {
      calls.push_back("launch " + a);
      return base::Error::success();
    };
    s.LiftBlock = [&] {
      calls.push_back("lift");
      return c.remaining;
    };
    s.Logf = [&](const std::string& l) { log.push_back(l); };
    base::Error err = upgrade::SettleSwapFailure(swapErr, c.hadService, s);
    EXPECT_EQ(calls, c.calls);
    auto rf = base::As<RollbackFailedError>(err);
    ASSERT_EQ(static_cast<bool>(rf), c.rollbackFailed);
    if (rf) {
      EXPECT_TRUE(rf->Restored);
      EXPECT_EQ(rf->BlockRemaining, 3);
      EXPECT_EQ(
          log.front(),
          "[apply-update] the previous service \"Kestrova Service\" did not reach RUNNING -- the user must "
          "reinstall");
    } else {
      EXPECT_EQ(err.message(), swapErr.message());
    }
  }
  // Without a logger nothing breaks.
  upgrade::ServiceSteps quiet;
  quiet.Start = [](const std::string&) {};
  quiet.PollRunning = [](const std::string&, base::Duration) { return false; };
  quiet.LiftBlock = [] { return 0; };
  EXPECT_EQ(upgrade::SettleAfterFailedSwap(quiet).blockRemaining, 0);
}

TEST(RecoverInterruptedSwap, Repairs) {
  const std::string inst = "C:\\PF\\Kestrova";
  {  // interrupted between rotation and promotion: the previous install comes back
    testutil::MemFS fs;
    fs.File(inst + "\\app\\half.txt", "new");
    fs.File(inst + ".old\\kestrovad.exe", "old daemon");
    std::vector<std::string> log;
    ASSERT_FALSE(
        upgrade::RecoverInterruptedSwap(fs, inst, [&](const std::string& l) { log.push_back(l); }));
    EXPECT_EQ(fs.Tree(inst), (std::map<std::string, std::string>{{"kestrovad.exe", "old daemon"}}));
    EXPECT_TRUE(fs.Tree(inst + ".old").empty());
    EXPECT_FALSE(fs.Stat(inst + ".failed")->exists);
    EXPECT_EQ(
        log,
        (std::vector<std::string>{
            "[install] C:\\PF\\Kestrova has no install but C:\\PF\\Kestrova.old holds the previous one (an "
            "earlier run was interrupted) -- restoring it",
            "[install] removing leftover C:\\PF\\Kestrova.failed"}));
  }
  {  // no install directory at all
    testutil::MemFS fs;
    fs.File(inst + ".old\\kestrovad.exe", "old");
    ASSERT_FALSE(upgrade::RecoverInterruptedSwap(fs, inst, nullptr));
    EXPECT_EQ(fs.Tree(inst).size(), 1u);
  }
  {  // a leftover .failed alone is deleted; a healthy install is left alone
    testutil::MemFS fs;
    fs.File(inst + "\\kestrovad.exe", "current");
    fs.File(inst + ".old\\kestrovad.exe", "older");
    fs.File(inst + ".failed\\x", "junk");
    ASSERT_FALSE(upgrade::RecoverInterruptedSwap(fs, inst, nullptr));
    EXPECT_EQ(fs.Tree(inst).at("kestrovad.exe"), "current");
    EXPECT_EQ(fs.Tree(inst + ".old").at("kestrovad.exe"), "older");
    EXPECT_FALSE(fs.Stat(inst + ".failed")->exists);
  }
  {  // the restore itself fails: the pipeline stops before extracting anything
    testutil::MemFS fs;
    fs.File(inst + ".old\\kestrovad.exe", "old");
    fs.Fail("Rename", inst + ".old");
    base::Error err = upgrade::RecoverInterruptedSwap(fs, inst, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(
                  "install: could not restore the previous install from \"C:\\\\PF\\\\Kestrova.old\": ", 0),
              0u)
        << err.message();
  }
  {  // an install directory that cannot be moved aside
    testutil::MemFS fs;
    fs.Dir(inst);
    fs.File(inst + ".old\\kestrovad.exe", "old");
    fs.Fail("Rename", inst);
    base::Error err = upgrade::RecoverInterruptedSwap(fs, inst, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("install: could not move aside \"C:\\\\PF\\\\Kestrova\" to restore", 0), 0u)
        << err.message();
  }
}

class ScriptedRunner : public base::ProgramRunner {
 public:
  explicit ScriptedRunner(base::Result<base::ProgramResult> a) : answer(std::move(a)) {}
  base::Result<base::ProgramResult> answer;
  base::ProgramSpec spec;
  base::Result<base::ProgramResult> Run(const base::Context&, const base::ProgramSpec& s) override {
    spec = s;
    return answer;
  }
};

TEST(VerifyInstalledVersion, Table) {
  auto ran = [](int code, std::string out, bool timedOut = false) {
    base::ProgramResult r;
    r.started = true;
    r.exitCode = code;
    r.output = std::move(out);
    r.timedOut = timedOut;
    return base::Result<base::ProgramResult>(r);
  };
  struct Case {
    base::Result<base::ProgramResult> answer;
    std::string target;
    std::string err;  // "" = success
    std::string log;
  };
  const std::string exe = "C:\\K\\kestrovad.exe";
  const std::vector<Case> cases = {
      {ran(0, "\r\n 10.0.64 \r\nbuilt by ci\r\n"), "10.0.64", "",
       "[install] post-install version check OK: 10.0.64"},
      {ran(0, "10.0.63\n"), "10.0.64",
       "installed binary reports version \"10.0.63\", expected \"10.0.64\" \xE2\x80\x94 payload may be stale",
       ""},
      {ran(0, "10.0.63\n"), "", "",
       "[install] post-install version check skipped (no target version configured); installed binary "
       "reports "
       "\"10.0.63\""},
      {ran(3, "10.0.64\n"), "10.0.64", "run \"C:\\\\K\\\\kestrovad.exe\" --version: exit status 3", ""},
      {ran(1, "", true), "10.0.64", "run \"C:\\\\K\\\\kestrovad.exe\" --version: no answer within 15s", ""},
      {base::Result<base::ProgramResult>(base::New("file not found")), "10.0.64",
       "run \"C:\\\\K\\\\kestrovad.exe\" --version: file not found", ""},
  };
  for (const Case& c : cases) {
    ScriptedRunner r(c.answer);
    std::vector<std::string> log;
    base::Error err = upgrade::VerifyInstalledVersion(r, exe, c.target,
                                                          [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(err ? err.message() : "", c.err);
    EXPECT_EQ(log.empty() ? "" : log.front(), c.log);
    EXPECT_EQ(r.spec.args, std::vector<std::string>{"--version"});
    EXPECT_EQ(r.spec.timeout, std::chrono::seconds(15));
  }
}

}  // namespace
