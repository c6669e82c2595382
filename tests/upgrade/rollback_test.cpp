// The proof of the new install, what the user is told after the undo on every path of
// the kill-switch table, and the version probe.
#include "upgrade/rollback.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/fmt.h"

namespace {

using upgrade::RollbackFailedError;
using upgrade::RolledBackError;
using upgrade::StepError;

const char* kInstall = "C:\\Program Files\\Kestrova";

const std::string kExe = "C:\\Program Files\\Kestrova\\kestrovad.exe";
const std::string kApp = "C:\\Program Files\\Kestrova\\app\\Kestrova.exe";

// The checks run in order and the first failure ends them, wrapped with its step.
TEST(Prove, StepsInOrderFirstFailureWrapped) {
  // An empty failing matches no step name, so that row runs all three steps. In the other rows
  // calls ends with the failing step, which proves that nothing ran after it.
  struct Case {
    const char* failing;
    std::vector<std::string> calls;
    std::string message;  // "" for success
  } cases[] = {
      {"", {"register", "version", "health"}, ""},
      {"register", {"register"}, "install: service registration: boom"},
      {"version", {"register", "version"}, "install: post-install version check: boom"},
      {"health", {"register", "version", "health"}, "install: post-install health check: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::vector<std::string> calls;
    // The name is recorded before the result is chosen, so a failing step still shows up in calls.
    // With failing "version", register succeeds, version returns boom, and calls stops at those
    // two.
    auto step = [&](const char* name) {
      calls.push_back(name);
      return std::string(c.failing) == name ? base::New("boom") : base::Error::success();
    };
    upgrade::ProveSteps p;
    // Prove is given only the install directory, so this checks that it derives the daemon's path
    // from it and passes the verb "install".
    p.Register = [&](const std::string& exe, const std::string& verb) {
      EXPECT_EQ(exe, kExe);
      EXPECT_EQ(verb, "install");
      return step("register");
    };
    p.VerifyVersion = [&](const std::string&, const std::string& v) {
      EXPECT_EQ(v, "10.0.64");
      return step("version");
    };
    p.CheckHealth = [&](const std::string& svc, const std::string&) {
      EXPECT_EQ(svc, "Kestrova Service");
      return step("health");
    };
    base::Error err = upgrade::Prove(kInstall, "Kestrova Service", "10.0.64", p);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(err ? err.message() : "", c.message);
    if (err) {
      // The type must survive as well as the text, because callers find the failed step through
      // base::As.
      EXPECT_TRUE(base::As<StepError>(err));
    }
  }
}

// What the user is told once the run's journal was undone, on every path of the
// kill-switch table.
TEST(Settle, Outcomes) {
  // The two causes stand for the two phases: a StepError for a check that failed once the new
  // files were in place, and a plain error for a swap that did not complete. The rows pair stepErr
  // with an Undone whose first flag is true, and swapErr with one whose first flag is false.
  const base::Error stepErr =
      base::Make<StepError>("install: post-install health check", base::New("unhealthy"));
  const base::Error swapErr = base::New("install: swap staging into install: held");
  // The rows fill these fields by position, so a new field must go in at the same place in each
  // row. The fields runningNow, runningNowThrows, launchErr, remaining and liftThrows script the
  // fakes; calls, message and logs are what Settle must produce.
  struct Case {
    const char* name;
    base::Error err;
    upgrade::Undone undone;
    bool runningNow;
    bool runningNowThrows;
    base::Error launchErr;
    int remaining;
    bool liftThrows;
    std::vector<std::string> calls;
    std::string message;
    std::vector<std::string> logs;
  };
  const base::Error denied = base::New("access denied");
  // Two facts decide the calls: whether the files came back (an empty third member of Undone) and
  // whether the service runs. Files back and running gives a launch; not running gives a lift,
  // with or without the files. Files not back but running gives neither, since a working daemon
  // still relies on the block. When both flags of Undone are false, the service is not even
  // queried. For example, {true, true, denied} with runningNow false and remaining 2 expects
  // running-now, then lift, and a log line counting 2 filters.
  const std::vector<Case> cases = {
      {"after the swap, previous runs again",
       stepErr,
       {true, true, {}},
       true,
       false,
       {},
       0,
       false,
       {"running-now", "launch"},
       "install: post-install health check: unhealthy; the previous install was restored and its service is "
       "running again",
       {"[apply-update] rollback complete: C:\\Program Files\\Kestrova is the previous install again"}},
      {"after the swap, relaunch fails",
       stepErr,
       {true, true, {}},
       true,
       false,
       base::New("find explorer: none"),
       0,
       false,
       {"running-now", "launch"},
       "install: post-install health check: unhealthy; the previous install was restored and its service is "
       "running again",
       {"[install] warning: de-elevated relaunch of the restored app failed (find explorer: none)"}},
      {"after the swap, restored service never runs: lifted",
       stepErr,
       {true, true, {}},
       false,
       false,
       {},
       0,
       false,
       {"running-now", "lift"},
       "install: post-install health check: unhealthy; the previous install was restored but its service did "
       "not reach RUNNING",
       {"[install] kill-switch lift: 0 of our filter(s) still in force"}},
      {"files not back, service not running: lifted, some remain",
       stepErr,
       {true, true, denied},
       false,
       false,
       {},
       2,
       false,
       {"running-now", "lift"},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       {"[install] ROLLBACK FAILED: access denied -- the user must reinstall",
        "[install] lifting the kill-switch block because the restore failed and the service is not running",
        "[install] kill-switch lift: 2 of our filter(s) still in force"}},
      {"files not back, service reads RUNNING: not lifted under it",
       stepErr,
       {true, true, denied},
       true,
       false,
       {},
       0,
       false,
       {"running-now"},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       {"[install] the restore failed but the service reads RUNNING (the new daemon is still alive): NOT "
        "lifting the kill-switch block under a working daemon"}},
      {"running test throws: counts as not running",
       stepErr,
       {true, true, denied},
       false,
       true,
       {},
       0,
       false,
       {"running-now", "lift"},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       {"[install] the service state check panicked (query blew up) -- treating the service as NOT running",
        "[install] lifting the kill-switch block because the restore failed and the service is not running"}},
      {"lift throws: counted as not lifted",
       stepErr,
       {true, true, denied},
       false,
       false,
       {},
       0,
       true,
       {"running-now", "lift"},
       "install: post-install health check: unhealthy; rolling back to the previous install FAILED: access "
       "denied",
       {"[install] the kill-switch lift panicked (engine gone) -- treating the block as NOT lifted"}},
      {"swap failed before any stop: the error stands",
       swapErr,
       {false, false, {}},
       true,
       false,
       {},
       0,
       false,
       {},
       "install: swap staging into install: held",
       {}},
      {"swap failed, previous service back: relaunched, the error stands",
       swapErr,
       {false, true, {}},
       true,
       false,
       {},
       0,
       false,
       {"running-now", "launch"},
       "install: swap staging into install: held",
       {}},
      {"swap failed, previous service does not come back: lifted",
       swapErr,
       {false, true, {}},
       false,
       false,
       {},
       3,
       false,
       {"running-now", "lift"},
       "install: swap staging into install: held; the previous install was restored but its service did not "
       "reach RUNNING",
       {"[apply-update] the previous service \"Kestrova Service\" did not reach RUNNING -- the user must "
        "reinstall"}},
      // The promote and the rename back both failed: the install directory is missing, and
      // the report must not say that the previous install was restored.
      {"swap failed and its files are not back",
       swapErr,
       {false, true, denied},
       false,
       false,
       {},
       0,
       false,
       {"running-now", "lift"},
       "install: swap staging into install: held; rolling back to the previous install FAILED: access denied",
       {"[install] ROLLBACK FAILED: access denied -- the user must reinstall"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls, log;
    upgrade::SettleSteps s;
    // The call is recorded before the throw, so a query that blows up still counts as made. Settle
    // has to catch the exception and go on to the lift, otherwise the test itself would end here.
    s.PollRunning = [&](const std::string& svc, base::Duration d) {
      EXPECT_EQ(svc, "Kestrova Service");
      EXPECT_EQ(d, base::Duration::zero()) << "the undo already waited for the service";
      calls.push_back("running-now");
      if (c.runningNowThrows) throw std::runtime_error("query blew up");
      return c.runningNow;
    };
    // The app's path is derived from the install directory. A launch error is only logged: the
    // second row expects the same message as the first, though its launch fails.
    s.LaunchApp = [&](const std::string& app) {
      EXPECT_EQ(app, kApp);
      calls.push_back("launch");
      return c.launchErr;
    };
    // The return value is the number of filters still in force, so 0 means that the block is fully
    // gone. A throw gives no count at all and must not be read as 0.
    s.LiftBlock = [&] {
      calls.push_back("lift");
      if (c.liftThrows) throw std::runtime_error("engine gone");
      return c.remaining;
    };
    s.Logf = [&](const std::string& line) { log.push_back(line); };
    base::Error err = upgrade::Settle(c.err, "Kestrova Service", kInstall, c.undone, s);
    // Settle reports an error even when the undo worked, because the upgrade itself did fail. The
    // check is an ASSERT since the lines below read the message.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    // The whole list is compared, so an extra launch or lift fails the row as surely as a missing
    // one.
    EXPECT_EQ(calls, c.calls);
    // Each listed line must appear, but other lines and their order are not checked, so a row
    // names only the lines that matter to it.
    for (const auto& line : c.logs) EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    // Settle may wrap the error with what the undo did, but base::Is must still find the original
    // inside it.
    EXPECT_TRUE(base::Is(err, c.err)) << "the first failure stays the cause";
    // Restored speaks of the files alone: it is true when restoreErr is empty, even if the
    // restored service did not come up.
    if (auto rf = base::As<RollbackFailedError>(err)) {
      EXPECT_EQ(rf->Restored, !c.undone.restoreErr);
    }
    // AppLaunched is where a caller can learn of a failed relaunch, as the message does not
    // mention it.
    if (auto rb = base::As<RolledBackError>(err)) {
      EXPECT_EQ(rb->AppLaunched, !c.launchErr);
    }
  }
}

// Starts no process: Run stores the spec it was given and returns the answer set by the
// constructor. The spec is saved first, so the test can inspect the request even when the answer
// is an error, and a second Run would overwrite it.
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
  // Builds the answer of a program that did start, whatever its exit code or timeout. A program
  // that could not be run is a Result holding an error instead, as in the last row.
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
  // The error texts show this path in quotes with each backslash doubled, so the expected strings
  // below need four in the source for one in the path.
  const std::string exe = "C:\\K\\kestrovad.exe";
  // The version is the first non-blank line, trimmed: "\r\n 10.0.64 \r\nbuilt by ci\r\n" gives
  // 10.0.64. An empty target skips the comparison and succeeds with a log line. Exit status 3
  // fails although the output matches the target, and the timed-out row reports the timeout and
  // not its exit code 1.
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
    // A fresh runner for each row keeps the spec of an earlier row from satisfying the checks
    // below.
    ScriptedRunner r(c.answer);
    std::vector<std::string> log;
    base::Error err =
        upgrade::VerifyInstalledVersion(r, exe, c.target, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(err ? err.message() : "", c.err);
    // Only the first line is compared, and an empty log reads as "", so the failing rows also
    // prove that no success line was written before the error.
    EXPECT_EQ(log.empty() ? "" : log.front(), c.log);
    EXPECT_EQ(r.spec.args, std::vector<std::string>{"--version"});
    // This limit is the one quoted in the timeout message, "no answer within 15s", so the two have
    // to change together.
    EXPECT_EQ(r.spec.timeout, std::chrono::seconds(15));
  }
}

}  // namespace
