// The entry's logic over fake seams: step order, the single-instance guard, the
// command line, mode precedence, log destinations and every exit code.
#include "setup/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "applylock/applylock_errors.h"
#include "instmsg/errors.h"
#include "instmsg/messages.h"
#include "netfx/errors.h"
#include "pipeline_steps.h"
#include "scratch_fs.h"
#include "string_writer.h"

namespace {

// Thrown by the fake exit, so that control leaves setup::Main at the point where a real process
// would end. It does not derive from std::exception, so a handler for that type does not catch it.
struct Exited {
  int code;
};

// Runs setup::Main against fakes that append their name to calls, so a test can compare the exact
// order of steps. Seams that SetUp leaves alone, such as runUninstall, runWindow and
// checkFloorGate, are set by the tests that need them.
class Entry : public ::testing::Test {
 protected:
  // Assigns seams only and does not clear what earlier runs recorded. A test that calls it again
  // for a new case must reset calls, tasks and the log text itself.
  void SetUp() override {
    deps.disableOverrides = [this] { calls.push_back("overrides-off"); };
    deps.decodeTrustedKeys = [this] { calls.push_back("keys"); };
    deps.takeSingleInstance = [this] {
      calls.push_back("mutex");
      // Read when the entry asks for the mutex, so a test can change guard after SetUp and between
      // runs.
      return guard;
    };
    deps.errOut = errOut;
    deps.setupFileLog = [this](base::Logger&) { calls.push_back("setup-log"); };
    deps.logSystemToolsDir = [this](const base::LogFunc& l) {
      calls.push_back("system-tools");
      // Gives each run that gets this far a known log line, which the log tests match as "system
      // tools: ...".
      l("system tools: C:\\Windows\\system32 (...)");
    };
    deps.runDemoDriver = [this](progress::ProgressController& pc) {
      calls.push_back("demo");
      controllers.push_back(&pc);
    };
    // Tasks are stored, not started. Nothing runs concurrently, and the test decides which task
    // finishes first.
    deps.startTask = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    deps.uiMainLoop = [this] {
      calls.push_back("main-loop");
      // A task that ends the run throws Exited through this loop, so the indexes after it are not
      // reached. at() makes an index that was never started fail with an exception instead of
      // reading past the end.
      for (size_t i : taskOrder) tasks.at(i)();
    };
    // Must not return, just like a real exit. If it did, Main would carry on with the steps after
    // the one that ended the run.
    deps.exit = [](int code) { throw Exited{code}; };
    deps.attachConsole = [this] { calls.push_back("attach-console"); };
  }

  // Runs the entry on a fresh flag set (kept in flags for inspection).
  int run(std::vector<std::string> args) {
    // The name given here is the one printed in the "Usage of kestrova-setup.exe:" line that
    // kUsage expects.
    flags = std::make_unique<base::flag::FlagSet>("kestrova-setup.exe");
    try {
      setup::Main(args, *flags, log, deps);
    } catch (const Exited& e) {
      return e.code;
    }
    // Reached only when Main came back without calling deps.exit. The failure is recorded, and -1
    // matches none of the codes the tests expect.
    ADD_FAILURE() << "Main returned";
    return -1;
  }

  // A window that reports its controller and then closes (or fails).
  void windowReturns(base::Error err) {
    deps.runWindow = [this, err](progress::ProgressController& pc) {
      calls.push_back("window");
      controllers.push_back(&pc);
      return err;
    };
  }

  // As constructed it lets the run go on. Tests set alreadyRunning for a second Setup, or err for
  // a mutex that could not be created.
  setup::InstanceGuard guard;
  std::shared_ptr<testutil::StringWriter> errOut = std::make_shared<testutil::StringWriter>();
  std::shared_ptr<testutil::StringWriter> logOut = std::make_shared<testutil::StringWriter>();
  // Has to be declared after logOut, because members are initialised in order of declaration and
  // the logger takes that pointer. The logger outlives a single run, so a prefix or an output
  // changed by one run is still in force for the next one.
  base::Logger log{logOut, base::LogPrefix::DateTime};
  std::unique_ptr<base::flag::FlagSet> flags;
  setup::EntryDeps deps;
  // Grows across runs within one test. Tests that run the entry repeatedly clear it before they
  // compare.
  std::vector<std::string> calls;
  std::vector<std::function<void()>> tasks;
  std::vector<size_t> taskOrder;  // which started tasks the main loop runs, in order
  // Kept to compare addresses only, to show that two parties got the same controller. The fixture
  // does not own them, so they must not be dereferenced after the run.
  std::vector<progress::ProgressController*> controllers;
};

using Calls = std::vector<std::string>;

// The guard is checked before the flags are parsed, so even "-h" gets the message and code 1
// instead of the usage. The recorded calls end at "mutex", which shows that no setup log was
// opened.
TEST_F(Entry, ASecondSetupStopsBeforeReadingTheCommandLine) {
  guard.alreadyRunning = true;
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"-check-floor-gate"}, {"-uninstall"}, {"-h"}}) {
    calls.clear();
    errOut->text.clear();
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(errOut->text, "Kestrova Setup is already running.\n");
    EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex"}));
  }
  EXPECT_EQ(logOut->text, "");
  // Unattended (asked for, or nobody at the screen), the code says "try again later".
  EXPECT_EQ(run({"/silent"}), 1618);
  // With nobody at the screen, a plain "-uninstall" gives 1618 although it gave 1 in the loop
  // above. The missing desktop alone makes the run unattended, without /silent.
  deps.interactiveDesktop = [] { return false; };
  errOut->text.clear();
  EXPECT_EQ(run({"-uninstall"}), 1618);
  EXPECT_EQ(errOut->text, "Kestrova Setup is already running.\n");
  EXPECT_EQ(logOut->text, "");  // the log belongs to the Setup that runs
}

// One header line per run before anything else and the exit code as the last line.
TEST_F(Entry, TheLogSaysWhatRanAndHowItEnded) {
  deps.runFacts = [] {
    return setup::RunFacts{"10.0.64", "demo build",
                           "\"C:\\Users\\a\\Downloads\\kestrova-setup.exe\" /uninstall",
                           "6.1.7601 Service Pack 1"};
  };
  deps.runUninstall = [] { return base::New("remove service: boom"); };
  EXPECT_EQ(run({"/uninstall"}), 1);
  std::string want =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[setup\] Kestrova Setup 10\.0\.64 \(demo build\) started )"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d on Windows 6\.1\.7601 Service Pack 1; command line: )"
      R"("\\"C:\\\\Users\\\\a\\\\Downloads\\\\kestrova-setup\.exe\\" /uninstall"\n)"
      R"([^\n]* system tools: [^\n]*\n)"
      R"([^\n]* uninstall failed: remove service: boom\n)"
      R"(\d\d:\d\d:\d\d\.\d{6} \[setup\] exit code 1\n)";
  EXPECT_TRUE(std::regex_match(logOut->text, std::regex(want))) << logOut->text;
}

// Sets err but not alreadyRunning: failing to create the mutex is no proof of another Setup. The
// complete list of calls, up to "uninstall", shows that no later step was skipped.
TEST_F(Entry, AMutexFailureIsAWarningAndTheRunGoesOn) {
  guard.err = base::New("Access is denied.");
  deps.runUninstall = [this] {
    calls.push_back("uninstall");
    return base::Error::success();
  };
  EXPECT_EQ(run({"-uninstall"}), 0);
  EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex", "setup-log", "system-tools", "uninstall"}));
  EXPECT_TRUE(std::regex_search(
      logOut->text,
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: single-instance mutex: Access is denied\.\n)")))
      << logOut->text;
}

// Compared as a whole, so adding a flag or changing its help text has to be repeated here. Flags
// are listed by name in alphabetical order, and "string" after -fresh marks the one flag that
// takes a value.
constexpr const char* kUsage =
    "Usage of kestrova-setup.exe:\n"
    "  -check-floor-gate\n"
    "    \tprint the SP1-floor verdict for this OS and exit — never touches the system (diagnostic; also the "
    "WIN7-8 dev-box smoke path, since -preview does not exercise RunInstall's floor-gate step)\n"
    "  -fresh string\n"
    "    \tpath of the verified signed freshness document for this release (set by the updater; internal)\n"
    "  -preview\n"
    "    \trender the installer window with a demo progress driver (no real install) — for UI review\n"
    "  -quiet\n"
    "    \tsuppress output (used by the silent-uninstall QuietUninstallString)\n"
    "  -silent\n"
    "    \tunattended install or uninstall for deployment tools: no window, no message box, the app not "
    "started when nobody is signed in; exit codes 0 success, 3010 restart recommended, 1618 another install "
    "is "
    "running, 1638 a newer version is installed, 1603 failed\n"
    "  -uninstall\n"
    "    \tuninstall Kestrova and exit\n";

// Asking for help ends with 0, and a line that cannot be read ends with 2 and a message ahead of
// the usage. A message repeats the switch as it was typed: "-bogus" keeps its dash and "/uninstal"
// its slash.
TEST_F(Entry, HelpAndBadFlagsEndBeforeAnyMode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"--help", "-uninstall"}, 0, kUsage},
      {{"-bogus"}, 2, std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"-uninstall=maybe"},
       2,
       std::string("invalid boolean value \"maybe\" for -uninstall: parse error\n") + kUsage},
      {{"-fresh"}, 2, std::string("flag needs an argument: -fresh\n") + kUsage},
      // Windows' way of writing switches, and anything that still is no flag.
      {{"/?"}, 0, kUsage},
      {{"/uninstall", "/h"}, 0, kUsage},
      {{"/uninstall", "stray"}, 2, std::string("unexpected argument \"stray\"\n") + kUsage},
      {{"setup.msi", "-uninstall"}, 2, std::string("unexpected argument \"setup.msi\"\n") + kUsage},
      {{"/uninstal"}, 2, std::string("flag provided but not defined: /uninstal\n") + kUsage},
  };
  // Present so that a bad line which still went on to the uninstall would show up in calls.
  // "/uninstall stray" must not remove anything.
  deps.runUninstall = [this] {
    calls.push_back("uninstall");
    return base::Error::success();
  };
  for (const Case& c : cases) {
    calls.clear();
    errOut->text.clear();
    EXPECT_EQ(run(c.args), c.code) << c.args[0];
    EXPECT_EQ(errOut->text, c.err);
    // The usage reaches a console the GUI program was started from.
    EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex", "attach-console"}));
  }
  EXPECT_EQ(logOut->text, "");
}

// Slash and dash spellings must lead to the same mode. No "setup-log" appears in the expected
// calls because /quiet is given.
TEST_F(Entry, WindowsSwitchesAreReadAsFlags) {
  deps.runUninstall = [this] {
    calls.push_back("uninstall");
    return base::Error::success();
  };
  EXPECT_EQ(run({"/uninstall", "/quiet"}), 0);
  EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex", "system-tools", "uninstall"}));
  calls.clear();
  // After a bare "--" nothing more is read.
  EXPECT_EQ(run({"-uninstall", "--", "stray"}), 0);
  EXPECT_EQ(calls.back(), "uninstall");
}

// All the mode flags are given at once, and the gate's verdict becomes the exit code unchanged, 0
// or 1. Neither the setup log nor the system tools line is reached, so the diagnostic leaves no
// trace in the log.
TEST_F(Entry, TheFloorGateDiagnosticWinsOverEveryOtherMode) {
  for (int verdict : {0, 1}) {
    calls.clear();
    // Set again in each round because the lambda refers to that round's verdict, which is gone
    // once the round ends.
    deps.checkFloorGate = [&] {
      calls.push_back("floor-gate");
      return verdict;
    };
    EXPECT_EQ(run({"-check-floor-gate", "-preview", "-uninstall", "-quiet"}), verdict);
    EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex", "attach-console", "floor-gate"}));
  }
  EXPECT_EQ(logOut->text, "");
}

// Code 1 is also a possible verdict, so the text on standard error is what tells the two apart.
// The console is attached first, so that someone who started the program from a prompt can read
// it.
TEST_F(Entry, AMissingFloorGateSaysSoInsteadOfAVerdict) {
  EXPECT_EQ(run({"-check-floor-gate"}), 1);
  EXPECT_EQ(errOut->text, setup::kFloorGateUnavailable);
  EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex", "attach-console"}));
  EXPECT_EQ(logOut->text, "");
}

TEST_F(Entry, PreviewShowsTheWindowAndNeverUninstalls) {
  deps.runUninstall = [this] {
    calls.push_back("uninstall");
    return base::Error::success();
  };
  windowReturns(base::Error::success());
  // The demo driver was started as a task before the window ran on the entry task.
  deps.runWindow = [this, inner = deps.runWindow](progress::ProgressController& pc) {
    EXPECT_EQ(tasks.size(), 1u);
    // Runs the demo task by hand, since the preview has no main loop here to do it; "main-loop" is
    // missing from the calls below. The fake driver does not touch the controller, so the phase
    // checked next does not come from it.
    tasks.at(0)();
    EXPECT_EQ(pc.Get().Phase, "Preparing…");
    return inner(pc);
  };
  EXPECT_EQ(run({"-preview", "-uninstall"}), 0);
  EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex", "setup-log", "system-tools", "demo", "window"}));
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[0], controllers[1]);
}

TEST_F(Entry, PreviewWindowFailuresAreFatal) {
  windowReturns(base::New("create window: class not registered"));
  EXPECT_EQ(run({"-preview"}), 1);
  // The preview keeps the date-and-time prefix.
  EXPECT_TRUE(std::regex_search(
      logOut->text,
      std::regex(
          R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d create window: class not registered\n[^\n]* \[setup\] exit code 1\n$)")))
      << logOut->text;

  // An empty std::function throws when called. The entry has to notice the missing window first
  // and end with a log line and code 1.
  deps.runWindow = nullptr;
  logOut->text.clear();
  EXPECT_EQ(run({"-preview"}), 1);
  EXPECT_NE(logOut->text.find("[ui] installer window not available in this build\n"), std::string::npos);
}

TEST_F(Entry, UninstallOutcomesAndTheMicrosecondPrefix) {
  struct Case {
    std::function<base::Error()> run;
    int code;
    std::string failure;  // the line after the prefix switch; none on success
  };
  // The failure text goes into a regular expression unescaped, which works because it holds no
  // special characters. A new row with a dot or a parenthesis would need escaping.
  const std::vector<Case> cases = {
      {[] { return base::Error::success(); }, 0, ""},
      {[] { return base::New("remove service: boom"); }, 1, "uninstall failed: remove service: boom"},
  };
  for (const Case& c : cases) {
    logOut->text.clear();
    // The previous round left the logger on the microsecond prefix. Without this reset the first
    // line of the second round would not match the dated pattern.
    log.SetPrefix(base::LogPrefix::DateTime);
    deps.runUninstall = c.run;
    EXPECT_EQ(run({"-uninstall"}), c.code);
    // Lines before the mode keep the date; the mode's own lines carry microseconds.
    std::string want = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d system tools: [^\n]*\n)";
    if (!c.failure.empty()) want += R"(\d\d:\d\d:\d\d\.\d{6} )" + c.failure + "\n";
    want += R"(\d\d:\d\d:\d\d\.\d{6} \[setup\] exit code )" + std::to_string(c.code) + "\n";
    EXPECT_TRUE(std::regex_match(logOut->text, std::regex(want))) << logOut->text;
  }
}

// Quiet changes the output but not the result: a failed uninstall still ends with 1. The system
// tools step still runs, and its line goes nowhere.
TEST_F(Entry, QuietSilencesEveryModeAfterTheCommandLine) {
  deps.runUninstall = [] { return base::New("boom"); };
  EXPECT_EQ(run({"-uninstall", "-quiet"}), 1);
  EXPECT_EQ(logOut->text, "");
  EXPECT_EQ(errOut->text, "");
  EXPECT_EQ(calls, (Calls{"overrides-off", "keys", "mutex", "system-tools"}));  // no setup log is opened
}

// The product's uninstall program builds the entry with only the uninstall's members
// and always asks for the uninstall mode: whatever else its command line says, no
// missing member is called.
TEST_F(Entry, TheUninstallProgramsEntryNeverCallsAMissingPart) {
  deps.decodeTrustedKeys = nullptr;
  deps.checkFloorGate = nullptr;
  deps.runDemoDriver = nullptr;
  deps.runWindow = nullptr;
  deps.runInstall = nullptr;
  deps.runUnattendedInstall = nullptr;
  deps.startTask = nullptr;
  deps.uiMainLoop = nullptr;
  deps.attachConsole = nullptr;
  deps.runUninstall = [this] {
    calls.push_back("uninstall");
    return base::Error::success();
  };
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;  // in the log or on standard error; "" for nothing in particular
  } cases[] = {
      {{"-uninstall"}, 0, ""},
      {{"-uninstall", "-quiet"}, 0, ""},
      {{"-uninstall", "-silent"}, 0, ""},
      {{"-uninstall", "-preview"}, 1, "[ui] installer window not available in this build\n"},
      {{"-uninstall", "-check-floor-gate"}, 1, setup::kFloorGateUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    calls.clear();
    log.SetOutput(logOut);  // -quiet points the logger elsewhere
    logOut->text.clear();
    errOut->text.clear();
    EXPECT_EQ(run(c.args), c.code);
    // An empty says is found at position 0 of any text, so those rows pass this check whatever was
    // logged.
    EXPECT_NE((logOut->text + errOut->text).find(c.says), std::string::npos)
        << "[" << logOut->text << "][" << errOut->text << "]" << testing::PrintToString(calls);
    // The check and the preview win over the uninstall, as in Setup.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "uninstall"), c.code == 0 ? 1 : 0);
  }
}

// Adds the attended install to the entry's fakes. With two tasks started, index 0 in taskOrder is
// the pipeline and index 1 the window.
class Install : public Entry {
 protected:
  void SetUp() override {
    Entry::SetUp();
    // Reads pipelineErr when it runs, so a test may set the outcome after SetUp. The -fresh value
    // is kept to check that it arrives.
    deps.runInstall = [this](progress::ProgressController& pc, const std::string& fresh) {
      calls.push_back("pipeline");
      controllers.push_back(&pc);
      freshGiven = fresh;
      return pipelineErr;
    };
    deps.showInstallFailure = [this](const base::Error& err) {
      calls.push_back("message-box");
      shown = err;
      // Stands for the time a message box is open, during which other tasks can still make
      // progress.
      if (whileTheBoxShows) whileTheBoxShows();
    };
    windowReturns(base::Error::success());
  }
  base::Error pipelineErr;
  std::string freshGiven;
  base::Error shown;
  std::function<void()> whileTheBoxShows;
};

// Both tasks are started, yet only the pipeline's runs, and its end alone finishes the run. That
// is why "window" is missing from the calls while tasks holds two entries.
TEST_F(Install, PipelineSuccessExitsZero) {
  taskOrder = {0};
  EXPECT_EQ(run({"-fresh", "C:\\doc.json"}), 0);
  EXPECT_EQ(calls,
            (Calls{"overrides-off", "keys", "mutex", "setup-log", "system-tools", "main-loop", "pipeline"}));
  ASSERT_EQ(tasks.size(), 2u);
  // The parsed -fresh value goes to the pipeline itself.
  EXPECT_EQ(freshGiven, "C:\\doc.json");
}

// The box has to receive the same error the pipeline returned, so that its kind can still be
// worked out. The log must end with the failure line followed directly by the exit code.
TEST_F(Install, PipelineFailureLogsShowsTheBoxAndExitsOne) {
  pipelineErr = base::New("install: extract payload: short read");
  taskOrder = {0};
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(shown, pipelineErr);
  EXPECT_EQ(calls.back(), "message-box");
  EXPECT_TRUE(std::regex_search(
      logOut->text,
      std::regex(R"(\n\d\d:\d\d:\d\d\.\d{6} install failed: install: extract payload: short read\n)"
                 R"(\d\d:\d\d:\d\d\.\d{6} \[setup\] exit code 1\n$)")))
      << logOut->text;
}

// The same task order with a window that returns an error gives 1 in
// AWindowThatCannotStartIsFatal. Only a window that closes without an error ends the run with 0.
TEST_F(Install, ClosingTheWindowEndsTheRunWithZero) {
  taskOrder = {1};  // the window task ends first; the pipeline never finishes
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(calls.back(), "window");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pipeline"), 0);
}

// The user closes the window while the failure's message box still shows: the run
// still ends with the failure's exit code once the box is dismissed.
TEST_F(Install, AWindowClosedWhileTheFailureShowsLeavesExitCodeOne) {
  pipelineErr = base::New("install: extract payload: short read");
  taskOrder = {0};
  // Runs the window task inside the box's call, before the pipeline's task has reached its exit.
  // If closing the window ended the run here, Exited{0} would win and the failure would be
  // reported as success.
  whileTheBoxShows = [this] { tasks.at(1)(); };  // the window task: closed, it returns
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (Calls{"pipeline", "message-box", "window"}));
  EXPECT_EQ(shown, pipelineErr);
}

// An exception that escapes a task ends the run like a failure of that task: a log line
// naming the task, the failure's message box in the install mode only, exit code 1.
TEST_F(Install, EscapedExceptionsEndTheRunWithOne) {
  // The declared return type lets the same lambda stand in for the pipeline, the window and the
  // uninstall, although it never returns a value.
  auto boom = []() -> base::Error { throw std::runtime_error("boom"); };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(setup::EntryDeps&, std::vector<size_t>& taskOrder)> arrange;
    std::string logged;  // the line after the prefix
    std::string box;     // the error the failure's box shows; "" when none may show
  };
  const std::vector<Case> cases = {
      {"pipeline",
       {},
       [&](setup::EntryDeps& d, std::vector<size_t>& order) {
         d.runInstall = [&](progress::ProgressController&, const std::string&) { return boom(); };
         order = {0};
       },
       "install failed: install pipeline: unexpected exception: boom",
       "install pipeline: unexpected exception: boom"},
      {"install window",
       {},
       [&](setup::EntryDeps& d, std::vector<size_t>& order) {
         d.runWindow = [&](progress::ProgressController&) { return boom(); };
         order = {1};
       },
       "installer window: unexpected exception: boom",
       "installer window: unexpected exception: boom"},
      {"preview window",
       {"-preview"},
       [&](setup::EntryDeps& d, std::vector<size_t>& order) {
         d.runWindow = [&](progress::ProgressController&) { return boom(); };
       },
       "installer window: unexpected exception: boom",
       ""},
      {"preview demo driver",
       {"-preview"},
       [&](setup::EntryDeps& d, std::vector<size_t>& order) {
         d.runDemoDriver = [](progress::ProgressController&) { throw std::runtime_error("boom"); };
         // Runs the driver inside startTask, so its exception comes up before the preview window
         // is opened.
         d.startTask = [](std::function<void()> task) { task(); };  // the driver fails at once
       },
       "preview demo driver: unexpected exception: boom",
       ""},
      {"uninstall",
       {"-uninstall"},
       [&](setup::EntryDeps& d, std::vector<size_t>& order) { d.runUninstall = [&] { return boom(); }; },
       "uninstall failed: uninstall: unexpected exception: boom",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces seams, so they are all dropped and installed anew before the next one.
    // Otherwise the throwing pipeline of the first case would still be there in the second. The
    // recorded state is cleared separately, because SetUp leaves it alone.
    deps = setup::EntryDeps{};
    SetUp();
    calls.clear();
    tasks.clear();
    taskOrder.clear();
    shown = base::Error();
    logOut->text.clear();
    c.arrange(deps, taskOrder);
    EXPECT_EQ(run(c.args), 1);
    // The leading space is the end of the logger's prefix, so the line matches under both the
    // dated and the microsecond form.
    EXPECT_NE(logOut->text.find(" " + c.logged + "\n"), std::string::npos) << logOut->text;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "message-box"), c.box.empty() ? 0 : 1);
    if (!c.box.empty()) {
      EXPECT_EQ(shown.message(), c.box);
    }
  }
}

// A step of the real pipeline that throws: the run gives the apply lock back, then
// the entry logs the failure and shows its message box.
TEST_F(Install, AThrowingStepReachesTheUserAsAFailedInstall) {
  testutil::ScratchFS scratch;
  testutil::FakeInstall pipeline(scratch.fs());
  pipeline.preflight.installDir = scratch.Win("Kestrova");
  pipeline.rec.throws["extract"] = "boom";
  deps.runInstall = [&](progress::ProgressController& pc, const std::string& fresh) {
    return pipeline.run(pc, {fresh});
  };
  std::vector<std::string> callsWhenShown;
  // Takes a copy at the moment the box opens. Looking at the pipeline's calls after the run could
  // not show whether "unlock" came before or after the box.
  whileTheBoxShows = [&] { callsWhenShown = pipeline.rec.calls; };
  taskOrder = {0};
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(shown.message(), "install: staging: unexpected exception: boom");
  ASSERT_FALSE(callsWhenShown.empty());
  EXPECT_EQ(callsWhenShown.back(), "unlock") << "the lock is given back before the box waits for the user";
  EXPECT_NE(logOut->text.find(" install failed: install: staging: unexpected exception: boom\n"),
            std::string::npos)
      << logOut->text;
}

TEST_F(Install, PipelineAndWindowShareOneController) {
  // Swallows the Exited of the first task so that the second one runs as well, which a single run
  // would otherwise not reach. Both have then recorded their controller.
  deps.uiMainLoop = [this] {
    for (auto& t : tasks) {
      try {
        t();
      } catch (const Exited&) {
      }
    }
  };
  // A main loop that returns leaves nobody to report the outcome.
  EXPECT_EQ(run({}), 1);
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[0], controllers[1]);
}

// The window task reports an error while the pipeline has not run. Waiting for the pipeline would
// leave an install going on with nothing on screen, so the run ends with 1.
TEST_F(Install, AWindowThatCannotStartIsFatal) {
  windowReturns(base::New("d3d11: device lost"));
  taskOrder = {1};
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(logOut->text.find(" d3d11: device lost\n"), std::string::npos);
}

}  // namespace

namespace {

// Unattended runs: no window, no box, and the codes deployment tools act on.
class Unattended : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    // Replaces the attended pipeline when a run is unattended. Besides the returned error it fills
    // in the report, and restartRecommended there is what turns a success from 0 into 3010.
    deps.runUnattendedInstall = [this](progress::ProgressController&, const std::string& fresh,
                                       setup::InstallReport& report) {
      calls.push_back("unattended-pipeline");
      freshGiven = fresh;
      report.restartRecommended = restart;
      return pipelineErr;
    };
  }
  bool restart = false;
};

// Rows with "-silent" have a desktop, and rows without arguments have none, so each condition is
// shown to be enough by itself. Both busy rows, the apply lock and the .NET setup's own 1618, end
// in the same code 1618.
TEST_F(Unattended, OutcomesBecomeDeploymentExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool desktop;
    base::Error err;
    bool restart;
    int code;
    std::string closing;
  };
  const std::vector<Case> cases = {
      {"success", {"-silent"}, true, base::Error::success(), false, 0, "exit code 0 (success)"},
      {"restart",
       {"/silent"},
       true,
       base::Error::success(),
       true,
       3010,
       "exit code 3010 (success, a restart is recommended)"},
      {"busy",
       {"-silent"},
       true,
       base::Errorf("install: %w", applylock::ErrApplyInProgress),
       false,
       1618,
       "exit code 1618 (another install is running; try again later)"},
      {".NET busy",
       {"-silent"},
       true,
       base::Make<instmsg::NetFxStepError>(base::Make<netfx::ExitError>(1618, "busy"),
                                           instmsg::Kind::Generic),
       false,
       1618,
       "exit code 1618 (another install is running; try again later)"},
      {"newer installed",
       {"-silent"},
       true,
       base::Make<instmsg::RefusedError>(instmsg::Kind::Downgrade, "newer", "99.0.0"),
       false,
       1638,
       "exit code 1638 (a newer version is installed; nothing was changed)"},
      {"other failure",
       {"-silent"},
       true,
       base::New("install: extract payload: short read"),
       false,
       1603,
       "exit code 1603 (failed)"},
      {"no desktop", {}, false, base::New("boom"), false, 1603, "exit code 1603 (failed)"},
      {"no desktop, success",
       {},
       false,
       base::Error::success(),
       true,
       3010,
       "exit code 3010 (success, a restart is recommended)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    tasks.clear();
    logOut->text.clear();
    pipelineErr = c.err;
    restart = c.restart;
    // Assigned per row because it refers to that row's desktop value.
    deps.interactiveDesktop = [&c] { return c.desktop; };
    EXPECT_EQ(run(c.args), c.code);
    // The pipeline is called directly, without a main loop, and neither a window nor a message box
    // appears in the list, also for the rows that fail.
    EXPECT_EQ(calls,
              (Calls{"overrides-off", "keys", "mutex", "setup-log", "system-tools", "unattended-pipeline"}));
    EXPECT_TRUE(tasks.empty()) << "no window task";
    EXPECT_EQ(logOut->text.find(setup::kNoInteractiveDesktop) != std::string::npos, !c.desktop);
    std::string tail = " [setup] " + c.closing + "\n";
    // Stops the test if the log is shorter than the expected ending. The subtraction in the next
    // check would otherwise wrap around, and substr would throw.
    ASSERT_GE(logOut->text.size(), tail.size());
    EXPECT_EQ(logOut->text.substr(logOut->text.size() - tail.size()), tail) << logOut->text;
    if (c.err) {
      EXPECT_NE(logOut->text.find(" install failed: " + c.err.message() + "\n"), std::string::npos);
    }
  }
}

// The failure code depends on -silent: the same failed uninstall gives 1603 with it and 1 without.
// The floor gate's verdict stays 1 because it is an answer and not a failed install.
TEST_F(Unattended, UninstallFailureIs1603AndPreviewAndDiagnosticKeepTheirCodes) {
  deps.runUninstall = [] { return base::New("boom"); };
  EXPECT_EQ(run({"-silent", "-uninstall"}), 1603);
  EXPECT_EQ(run({"-uninstall"}), 1);
  deps.runUninstall = [] { return base::Error::success(); };
  EXPECT_EQ(run({"/uninstall", "/silent", "/quiet"}), 0);
  deps.checkFloorGate = [] { return 1; };
  EXPECT_EQ(run({"-silent", "-check-floor-gate"}), 1);
  // A bad command line stays 2: nothing ran, and the tool's command line needs fixing.
  EXPECT_EQ(run({"-silent", "stray"}), 2);
}

// The production wiring's decorators over the pipeline's steps.
TEST(UnattendedSteps, BoxesAreLoggedAndRecordedNeverShown) {
  testutil::ScratchFS scratch;
  testutil::FakeInstall pipeline(scratch.fs());
  setup::InstallReport report;
  auto user = setup::UnattendedUser(pipeline.user, report);
  user->ShowMessageBox(instmsg::kCaption, instmsg::Body(instmsg::Kind::NetFxRestart), false);
  user->ShowMessageBox(instmsg::kCaption, instmsg::Body(instmsg::Kind::LaunchFailed), false);
  EXPECT_TRUE(pipeline.user.boxes.empty());
  EXPECT_TRUE(report.restartRecommended);
  EXPECT_TRUE(report.launchFailed);
  EXPECT_EQ(pipeline.rec.calls.size(), 0u);
  ASSERT_EQ(pipeline.user.log.size(), 2u);
  EXPECT_EQ(pipeline.user.log[0], std::string("[install] unattended: message not shown (kind 5): ") +
                                      instmsg::Text(instmsg::Kind::NetFxRestart).English);
}

// Both methods depend on whether somebody is signed in, but the question is asked once and the
// answer kept, so they cannot disagree when a sign-in happens between them. Skipping the launch is
// no failure: the returned error is empty in both rounds, and launchSkipped tells them apart.
TEST(UnattendedSteps, TheLaunchIsSkippedOnlyWhenNobodyIsSignedIn) {
  for (bool someone : {false, true}) {
    testutil::ScratchFS scratch;
    testutil::FakeInstall pipeline(scratch.fs());
    setup::InstallReport report;
    int asked = 0;
    std::vector<std::string> lines;
    auto launch = setup::UnattendedLaunch(
        pipeline.launch,
        [&] {
          ++asked;
          return someone;
        },
        report, [&](const std::string& l) { lines.push_back(l); });
    bool shell = launch->ShellLaunchPreferred();
    EXPECT_FALSE(launch->LaunchDeElevated("C:\\Program Files\\Kestrova\\app\\Kestrova.exe"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(report.launchSkipped, !someone);
    if (!someone) {
      EXPECT_FALSE(shell);
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "[install] unattended: nobody is signed in -- not starting Kestrova "
                           "(it starts at the next sign-in)"}));
      EXPECT_TRUE(pipeline.rec.calls.empty());
    } else {
      EXPECT_TRUE(lines.empty());
      // One entry only: the launch itself reaches the wrapped object and is recorded as
      // "tokenLaunch", while asking for the preferred way leaves no record.
      EXPECT_EQ(pipeline.rec.calls, std::vector<std::string>{"tokenLaunch"});
    }
  }
}

}  // namespace
