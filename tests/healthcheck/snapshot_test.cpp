// The service snapshot from sc queryex: Windows' own output read for RUNNING and the
// process number, and the hidden sc.exe run that produces it.
#include "healthcheck/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "servicectl/windows_output.h"

namespace {

using healthcheck::Snapshot;

// Checks the parsing of canned sc output first, then the whole query with a fake runner, so no
// sc.exe is started. snapshotFromQueryEx takes the output and the run's error, for which
// exitStatus builds the nonzero exits. queryServiceSnapshot reaches the fake through
// ServiceControl and its Deps, and the recorded ProgramSpec shows what would have been run. In
// both, exit code 1060 means that the service is not installed, which is a plain "not running" and
// no error, while exit code 5 or a failed start sets err.
base::Error exitStatus(int code) { return base::Make<servicectl::ExitCodeError>(code); }

TEST(SnapshotFromQueryEx, WindowsOutput) {
  const std::string startPendingEx = std::string(fixtures::kQueryStartPending) +
                                     "        PID                : 812\r\n        FLAGS              : \r\n";
  // The fixture already has a PID line with 2468, so this output holds two and the expected 3000
  // is the second.
  const std::string twoPIDs =
      std::string(fixtures::kQueryExRunning) + "        PID                : 3000\r\n";
  // Letters, a negative number, one above the uint32_t range, and a label with no colon. None may
  // disturb the 2468 read earlier, so the last line wins only among those with a usable number.
  const std::string badPIDs = std::string(fixtures::kQueryExRunning) +
                              "        PID                : abc\r\n"
                              "        PID                : -5\r\n"
                              "        PID                : 4294967296\r\n"
                              "        PID\r\n";
  struct Case {
    const char* name;
    std::string output;
    base::Error runErr;
    bool running;
    uint32_t pid;
    std::string err;
  };
  const Case cases[] = {
      {"running", fixtures::kQueryExRunning, {}, true, 2468, ""},
      {"stopped", fixtures::kQueryExStopped, {}, false, 0, ""},
      {"not installed", fixtures::kQueryMissing, exitStatus(1060), false, 0, ""},
      {"start pending has a pid but is not running", startPendingEx, {}, false, 812, ""},
      {"a later PID line wins", twoPIDs, {}, true, 3000, ""},
      {"PID lines without a number are skipped", badPIDs, {}, true, 2468, ""},
      {"access denied", fixtures::kQueryDenied, exitStatus(5), false, 0, "sc query failed: exit status 5"},
      {"no output", "", {}, false, 0, "sc query: no STATE line in the output"},
  };
  for (const Case& c : cases) {
    Snapshot s = healthcheck::snapshotFromQueryEx(c.output, c.runErr);
    EXPECT_EQ(s.running, c.running) << c.name;
    EXPECT_EQ(s.pid, c.pid) << c.name;
    EXPECT_EQ(s.err ? s.err.message() : "", c.err) << c.name;
  }
}

// Stores each spec in call order and then returns what answer gives. answer must be set before the
// first Run, because calling an empty std::function throws.
class FakeRunner : public base::ProgramRunner {
 public:
  std::function<base::Result<base::ProgramResult>()> answer;
  std::vector<base::ProgramSpec> specs;
  base::Result<base::ProgramResult> Run(const base::Context&, const base::ProgramSpec& spec) override {
    specs.push_back(spec);
    return answer();
  }
};

// A program that ran to its end, whatever its exit code. A program that could not be started is an
// error Result instead, as in the last part of the test below.
base::ProgramResult exited(int code, std::string output) {
  base::ProgramResult r;
  r.started = true;
  r.exitCode = code;
  r.output = std::move(output);
  return r;
}

TEST(QueryServiceSnapshot, RunsScQueryexFromTheSystemDirectory) {
  base::FakeClock clock;
  // The test keeps its own shared pointer, so it can change the answer and read the specs after
  // the runner has been handed to ServiceControl.
  auto runner = std::make_shared<FakeRunner>();
  servicectl::Deps deps;
  deps.runner = runner;
  // The folder ends in a backslash, and the program path expected below has just one separator
  // before sc.exe.
  deps.systemDir = [] { return base::Result<std::string>(std::string("C:\\Windows\\System32\\")); };
  deps.clock = &clock;
  deps.log = [](const std::string&) {};
  servicectl::ServiceControl sc(deps);

  runner->answer = [] { return exited(0, fixtures::kQueryExRunning); };
  Snapshot s = healthcheck::queryServiceSnapshot(sc, "Kestrova Service");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, 2468u);
  ASSERT_EQ(runner->specs.size(), 1u);
  EXPECT_EQ(runner->specs[0].program, "C:\\Windows\\System32\\sc.exe");
  // The service name contains a space and must stay a single argument, with no quotes added at
  // this level.
  EXPECT_EQ(runner->specs[0].args, (std::vector<std::string>{"queryex", "Kestrova Service"}));
  EXPECT_EQ(runner->specs[0].capture, base::Capture::Stdout);
  EXPECT_EQ(runner->specs[0].timeout, healthcheck::kSnapshotTimeout);  // a hung sc.exe cannot stall the check

  runner->answer = [] { return exited(1060, fixtures::kQueryMissing); };
  s = healthcheck::queryServiceSnapshot(sc, "Kestrova Service");
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.err);

  runner->answer = [] { return base::Result<base::ProgramResult>(base::New("start sc.exe: denied")); };
  s = healthcheck::queryServiceSnapshot(sc, "Kestrova Service");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.err.message(), "sc query failed: start sc.exe: denied");
}

}  // namespace
