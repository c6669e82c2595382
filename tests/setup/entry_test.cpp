// The entry's logic over fake seams: step order, the single-instance guard, the
// command line, mode precedence, log destinations and every exit code.
#include "setup/entry.h"

#include <gtest/gtest.h>

#include <regex>

#include "string_writer.h"

namespace {

struct Exited {
  int code;
};

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.disableOverrides = [this] { calls.push_back("overrides-off"); };
    deps.takeSingleInstance = [this] {
      calls.push_back("mutex");
      return guard;
    };
    deps.errOut = errOut;
    deps.setupFileLog = [this](base::Logger&) { calls.push_back("setup-log"); };
    deps.logSystemToolsDir = [this](const base::LogFunc& l) {
      calls.push_back("system-tools");
      l("system tools: C:\\Windows\\system32 (...)");
    };
    deps.runDemoDriver = [this](progress::ProgressController& pc) {
      calls.push_back("demo");
      controllers.push_back(&pc);
    };
    deps.startTask = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    deps.uiMainLoop = [this] {
      calls.push_back("main-loop");
      for (size_t i : taskOrder) tasks.at(i)();
    };
    deps.exit = [](int code) { throw Exited{code}; };
  }

  // Runs the entry on a fresh flag set (kept in flags for inspection).
  int run(std::vector<std::string> args) {
    flags = std::make_unique<base::flag::FlagSet>("kestrova-setup.exe");
    try {
      setup::Main(args, *flags, log, deps);
    } catch (const Exited& e) {
      return e.code;
    }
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

  setup::InstanceGuard guard;
  std::shared_ptr<testutil::StringWriter> errOut = std::make_shared<testutil::StringWriter>();
  std::shared_ptr<testutil::StringWriter> logOut = std::make_shared<testutil::StringWriter>();
  base::Logger log{logOut, base::LogPrefix::DateTime};
  std::unique_ptr<base::flag::FlagSet> flags;
  setup::EntryDeps deps;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> tasks;
  std::vector<size_t> taskOrder;  // which started tasks the main loop runs, in order
  std::vector<progress::ProgressController*> controllers;
};

using Calls = std::vector<std::string>;

TEST_F(Entry, ASecondSetupStopsBeforeReadingTheCommandLine) {
  guard.alreadyRunning = true;
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"-check-floor-gate"}, {"-uninstall"}, {"-h"}}) {
    calls.clear();
    errOut->text.clear();
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(errOut->text, "Kestrova Setup is already running.\n");
    EXPECT_EQ(calls, (Calls{"overrides-off", "mutex"}));
  }
  EXPECT_EQ(logOut->text, "");
}

TEST_F(Entry, AMutexFailureIsAWarningAndTheRunGoesOn) {
  guard.err = base::New("Access is denied.");
  deps.runUninstall = [this] {
    calls.push_back("uninstall");
    return base::Error::success();
  };
  EXPECT_EQ(run({"-uninstall"}), 0);
  EXPECT_EQ(calls, (Calls{"overrides-off", "mutex", "setup-log", "system-tools", "uninstall"}));
  EXPECT_TRUE(std::regex_search(
      logOut->text,
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: single-instance mutex: Access is denied\.\n)")))
      << logOut->text;
}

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
    "  -uninstall\n"
    "    \tuninstall Kestrova and exit\n";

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
  };
  for (const Case& c : cases) {
    calls.clear();
    errOut->text.clear();
    EXPECT_EQ(run(c.args), c.code) << c.args[0];
    EXPECT_EQ(errOut->text, c.err);
    EXPECT_EQ(calls, (Calls{"overrides-off", "mutex"}));
  }
}

TEST_F(Entry, TheFloorGateDiagnosticWinsOverEveryOtherMode) {
  for (int verdict : {0, 1}) {
    calls.clear();
    deps.checkFloorGate = [&] {
      calls.push_back("floor-gate");
      return verdict;
    };
    EXPECT_EQ(run({"-check-floor-gate", "-preview", "-uninstall", "-quiet"}), verdict);
    EXPECT_EQ(calls, (Calls{"overrides-off", "mutex", "floor-gate"}));
  }
  EXPECT_EQ(logOut->text, "");
}

TEST_F(Entry, AMissingFloorGateSaysSoInsteadOfAVerdict) {
  EXPECT_EQ(run({"-check-floor-gate"}), 1);
  EXPECT_EQ(errOut->text, setup::kFloorGateUnavailable);
  EXPECT_EQ(calls, (Calls{"overrides-off", "mutex"}));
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
    tasks.at(0)();
    EXPECT_EQ(pc.Get().Phase, "Preparing…");
    return inner(pc);
  };
  EXPECT_EQ(run({"-preview", "-uninstall"}), 0);
  EXPECT_EQ(calls, (Calls{"overrides-off", "mutex", "setup-log", "system-tools", "demo", "window"}));
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[0], controllers[1]);
}

TEST_F(Entry, PreviewWindowFailuresAreFatal) {
  windowReturns(base::New("create window: class not registered"));
  EXPECT_EQ(run({"-preview"}), 1);
  // The preview keeps the date-and-time prefix.
  EXPECT_TRUE(std::regex_search(
      logOut->text, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d create window: class not registered\n$)")))
      << logOut->text;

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
  const std::vector<Case> cases = {
      {[] { return base::Error::success(); }, 0, ""},
      {[] { return base::New("remove service: boom"); }, 1, "uninstall failed: remove service: boom"},
      {nullptr, 1, "uninstall failed: the uninstall sequence is not available in this build"},
  };
  for (const Case& c : cases) {
    logOut->text.clear();
    log.SetPrefix(base::LogPrefix::DateTime);
    deps.runUninstall = c.run;
    EXPECT_EQ(run({"-uninstall"}), c.code);
    // Lines before the mode keep the date; the mode's own lines carry microseconds.
    std::string want = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d system tools: [^\n]*\n)";
    if (!c.failure.empty()) want += R"(\d\d:\d\d:\d\d\.\d{6} )" + c.failure + "\n";
    EXPECT_TRUE(std::regex_match(logOut->text, std::regex(want))) << logOut->text;
  }
}

TEST_F(Entry, QuietSilencesEveryModeAfterTheCommandLine) {
  deps.runUninstall = [] { return base::New("boom"); };
  EXPECT_EQ(run({"-uninstall", "-quiet"}), 1);
  EXPECT_EQ(logOut->text, "");
  EXPECT_EQ(errOut->text, "");
  EXPECT_EQ(calls, (Calls{"overrides-off", "mutex", "system-tools"}));  // no setup log is opened
}

TEST_F(Entry, InstallWithoutAPipelineFailsHonestly) {
  EXPECT_EQ(run({}), 1);
  EXPECT_TRUE(tasks.empty());
  EXPECT_NE(logOut->text.find(" install failed: the install pipeline is not available in this build\n"),
            std::string::npos)
      << logOut->text;
}

class Install : public Entry {
 protected:
  void SetUp() override {
    Entry::SetUp();
    deps.runInstall = [this](progress::ProgressController& pc) {
      calls.push_back("pipeline");
      controllers.push_back(&pc);
      return pipelineErr;
    };
    deps.showInstallFailure = [this](const base::Error& err) {
      calls.push_back("message-box");
      shown = err;
    };
    windowReturns(base::Error::success());
  }
  base::Error pipelineErr;
  base::Error shown;
};

TEST_F(Install, PipelineSuccessExitsZero) {
  taskOrder = {0};
  EXPECT_EQ(run({"-fresh", "C:\\doc.json"}), 0);
  EXPECT_EQ(calls, (Calls{"overrides-off", "mutex", "setup-log", "system-tools", "main-loop", "pipeline"}));
  ASSERT_EQ(tasks.size(), 2u);
  // The entry keeps -fresh for the step that looks it up by name.
  EXPECT_EQ(flags->Lookup("fresh")->Value(), "C:\\doc.json");
}

TEST_F(Install, PipelineFailureLogsShowsTheBoxAndExitsOne) {
  pipelineErr = base::New("install: extract payload: short read");
  taskOrder = {0};
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(shown, pipelineErr);
  EXPECT_EQ(calls.back(), "message-box");
  EXPECT_TRUE(std::regex_search(
      logOut->text,
      std::regex(R"(\n\d\d:\d\d:\d\d\.\d{6} install failed: install: extract payload: short read\n$)")))
      << logOut->text;
}

TEST_F(Install, ClosingTheWindowEndsTheRunWithZero) {
  taskOrder = {1};  // the window task ends first; the pipeline never finishes
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(calls.back(), "window");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pipeline"), 0);
}

TEST_F(Install, PipelineAndWindowShareOneController) {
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

TEST_F(Install, AWindowThatCannotStartIsFatal) {
  windowReturns(base::New("d3d11: device lost"));
  taskOrder = {1};
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(logOut->text.find(" d3d11: device lost\n"), std::string::npos);
}

}  // namespace
