// Service control over a fake program runner that answers like Windows' sc.exe and
// tasklist, on a fake clock: which programs start with which arguments, how their
// output and exit codes are read, and how the waits behave in time.
#include "servicectl/servicectl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/syserr.h"
#include "scratch_fs.h"
#include "windows_output.h"

namespace {

using namespace std::chrono_literals;
using servicectl::ScState;

// Without a closing backslash, while the fixture's systemDir answers with one. The tool paths
// below therefore also check that joining does not double the separator.
constexpr const char* kSystemDir = "C:\\Windows\\System32";
constexpr const char* kSc = "C:\\Windows\\System32\\sc.exe";
constexpr const char* kTasklist = "C:\\Windows\\System32\\tasklist.exe";
// The space is useful: the argument checks expect the name as a single element, and the log checks
// expect it in quotes.
constexpr const char* kName = "Kestrova Service";

// A run that did start and ended with the given code. Cases for a killed program set timedOut on
// the result afterwards.
base::ProgramResult exited(int code, std::string output = "") {
  base::ProgramResult r;
  r.started = true;
  r.exitCode = code;
  r.output = std::move(output);
  return r;
}

// One start the fake runner saw.
struct Call {
  base::Duration at;  // fake time since the test began
  base::ProgramSpec spec;
  // Separate from spec.timeout: when this is empty the caller set no deadline, though the spec can
  // still limit the run.
  std::optional<base::MonoTime> deadline;  // the context's
  bool prepared = false;                   // made ready ahead of its run
  // Compares the program and the first argument only, which for sc.exe is the verb. The check for
  // empty arguments must come before the element is read.
  bool is(const char* program, const char* first) const {
    return spec.program == program && !spec.args.empty() && spec.args[0] == first;
  }
};

// Starts nothing: records each start and answers through answer.
class FakeRunner : public base::ProgramRunner {
 public:
  // Holds the clock by reference, so the clock must outlive the runner and any prepared run made
  // from it.
  explicit FakeRunner(base::FakeClock& clock) : clock_(clock) {}
  // Must be set before the first run, since calling an empty std::function throws. Tests replace
  // it between cases while the ServiceControl keeps the same runner.
  std::function<base::Result<base::ProgramResult>(const Call&)> answer;
  std::vector<Call> calls;

  // Specs made ready, and how many of them were dropped unrun.
  std::vector<base::ProgramSpec> preparedSpecs;
  int droppedUnrun = 0;

  // Records the call before answering, so that the answer can depend on the time and arguments of
  // the run. A run takes no fake time; elapsed time in these tests comes from sleeps alone.
  base::Result<base::ProgramResult> Run(const base::Context& ctx, const base::ProgramSpec& spec) override {
    calls.push_back(Call{clock_.Elapsed(), spec, ctx.Deadline()});
    return answer(calls.back());
  }
  // Preparing notes the spec but adds nothing to calls, which lets a test tell a program made
  // ready from one that ran.
  std::unique_ptr<base::PreparedRun> Prepare(const base::ProgramSpec& spec) override {
    preparedSpecs.push_back(spec);
    return std::make_unique<preparedRun>(*this, spec);
  }
  // Returns copies in the order of the runs, so the result stays valid when more calls are
  // recorded.
  std::vector<Call> of(const char* program, const char* first) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.is(program, first)) out.push_back(c);
    }
    return out;
  }

 private:
  // Stands for a program made ready ahead of time. It answers through the same function as a
  // direct run, so the two can be compared on equal terms.
  class preparedRun : public base::PreparedRun {
   public:
    preparedRun(FakeRunner& r, base::ProgramSpec spec) : r_(r), spec_(std::move(spec)) {}
    // A prepared run that is destroyed without having run is counted here, so the count is
    // complete only once its owner has gone.
    ~preparedRun() override {
      if (!ran_) ++r_.droppedUnrun;
    }
    base::Result<base::ProgramResult> Run(const base::Context& ctx) override {
      ran_ = true;
      // The time and deadline are taken when the run happens, not when it was prepared; the final
      // true marks it as prepared.
      r_.calls.push_back(Call{r_.clock_.Elapsed(), spec_, ctx.Deadline(), true});
      return r_.answer(r_.calls.back());
    }

   private:
    FakeRunner& r_;
    base::ProgramSpec spec_;
    bool ran_ = false;
  };
  base::FakeClock& clock_;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  // Takes the runner as it is at the time of the call. A test that replaces runner_ must call
  // deps() again, while env_ and log_ are reached through this and can change later.
  servicectl::Deps deps() {
    servicectl::Deps d;
    d.runner = runner_;
    // Adds the trailing backslash that kSystemDir lacks, see the expected paths in kSc and
    // kTasklist.
    d.systemDir = [] { return base::Result<std::string>(std::string(kSystemDir) + "\\"); };
    d.fs = scratch_.shared();
    d.clock = &clock_;
    d.log = [this](const std::string& line) { log_.push_back(line); };
    d.environment = [this] { return env_; };
    return d;
  }
  // Matches a complete log line; tests that know only the start of a line search log_ themselves.
  bool logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  // Must stay above runner_: members are initialised in declaration order, and the runner takes a
  // reference to this clock.
  base::FakeClock clock_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>(clock_);
  testutil::ScratchFS scratch_;
  std::vector<std::string> log_;
  std::vector<std::string> env_;
};

// --- the query, the waits and the starts -------------------------------------------

TEST_F(ServiceControlTest, ExecScQueryRunsScFromTheSystemDirectory) {
  runner_->answer = [](const Call&) { return exited(0, fixtures::kQueryRunning); };
  servicectl::ServiceControl sc(deps());
  auto out = sc.ExecScQuery(kName);
  EXPECT_FALSE(out.err);
  // The output comes back as the program printed it, line ends included; taking it apart is left
  // to the readers.
  EXPECT_EQ(out.output, fixtures::kQueryRunning);
  ASSERT_EQ(runner_->calls.size(), 1u);
  const auto& spec = runner_->calls[0].spec;
  EXPECT_EQ(spec.program, kSc);
  EXPECT_EQ(spec.args, (std::vector<std::string>{"query", kName}));
  EXPECT_EQ(spec.capture, base::Capture::Stdout);
  EXPECT_FALSE(runner_->calls[0].deadline) << "execScQuery has no context deadline of its own";
  EXPECT_EQ(spec.timeout, servicectl::kToolQueryTimeout) << "but every tool run has a deadline";
}

// A hung sc.exe or taskkill must not hang Setup with the service down: every run that
// names no deadline gets the tool's own.
TEST(ToolDeadline, EveryRunHasOne) {
  using servicectl::DefaultToolTimeout;
  // The deadline follows from the tool and its first argument. For sc.exe the three reading verbs
  // get the query limit; the verbs that change something, and a call without arguments, get the
  // verb limit.
  const struct {
    const char* tool;
    std::vector<std::string> args;
    base::Duration want;
  } cases[] = {
      {servicectl::kScTool, {"query", "x"}, servicectl::kToolQueryTimeout},
      {servicectl::kScTool, {"queryex", "x"}, servicectl::kToolQueryTimeout},
      {servicectl::kScTool, {"qfailure", "x"}, servicectl::kToolQueryTimeout},
      {servicectl::kScTool, {"stop", "x"}, servicectl::kToolVerbTimeout},
      {servicectl::kScTool, {"start", "x"}, servicectl::kToolVerbTimeout},
      {servicectl::kScTool, {"failure", "x"}, servicectl::kToolVerbTimeout},
      {servicectl::kScTool, {}, servicectl::kToolVerbTimeout},
      {servicectl::kTaskkillTool, {"/F", "/PID", "1"}, servicectl::kToolVerbTimeout},
      {servicectl::kTasklistTool, {"/FI", "x"}, servicectl::kTasklistTimeout},
  };
  for (const auto& c : cases) {
    // The conditional yields a std::string in both branches, which is what makes adding it to the
    // plain tool name valid.
    SCOPED_TRACE(c.tool + (c.args.empty() ? std::string() : " " + c.args[0]));
    EXPECT_EQ(DefaultToolTimeout(c.tool, c.args), c.want);
  }
}

// The stop's own answer saves a query when it already reads STOPPED, and only then.
TEST_F(ServiceControlTest, StopReportsAnImmediateStop) {
  // One control serves all cases: it shares the runner with the fixture, so a new answer takes
  // effect without building it again.
  servicectl::ServiceControl sc(deps());
  // False does not mean that the stop failed, only that its answer gave no proof of a stopped
  // service. Both a pending stop and exit code 1062 leave the decision to a later query.
  const struct {
    const char* what;
    base::ProgramResult result;
    bool want;
  } cases[] = {
      {"stopped at once", exited(0, "SERVICE_NAME: x\r\n        STATE              : 1  STOPPED\r\n"), true},
      {"stop pending", exited(0, "SERVICE_NAME: x\r\n        STATE              : 3  STOP_PENDING\r\n"), false},
      {"refused", exited(1062, "[SC] ControlService FAILED 1062:\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_->answer = [&](const Call&) { return c.result; };
    EXPECT_EQ(sc.StopService(kName), c.want);
  }
}

// The stop and its first query made ready before the stop: each runs when its turn
// comes, as the run it replaces would, and what the stop no longer needs never runs.
TEST_F(ServiceControlTest, APreparedStopRunsOnlyWhatItsTurnNeeds) {
  // Named constants instead of literals in the table, because the check on stoppedAtOnce below
  // compares the pointers and not the text.
  constexpr const char* kPending = "SERVICE_NAME: x\r\n        STATE              : 3  STOP_PENDING\r\n";
  constexpr const char* kStopped = "SERVICE_NAME: x\r\n        STATE              : 1  STOPPED\r\n";
  const struct {
    const char* what;
    const char* stopAnswer;
    std::vector<const char*> queryAnswers;  // in turn; the last one repeats
    bool processWideQuery;
    // One entry for each query that reached the runner. It is empty when the stop needed no query,
    // or when the process-wide function answered instead.
    std::vector<bool> wantQueriesPrepared;  // per query run: whether it was the prepared one
    int wantDropped;
  } cases[] = {
      {"stop pending, the first query sees it stopped", kPending, {kStopped}, false, {true}, 0},
      {"stop pending, a second query after the interval",
       kPending,
       {kPending, kStopped},
       false,
       {true, false},
       0},
      {"stopped at once: the query never runs", kStopped, {kStopped}, false, {}, 1},
      {"a process-wide query replaces the prepared one", kPending, {kStopped}, true, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the process-wide query at the end of each round, also when an ASSERT leaves the test
    // early; otherwise it would leak into later cases and tests.
    struct Restore {
      ~Restore() { servicectl::SetScQuery(nullptr); }
    } restore;
    if (c.processWideQuery)
      servicectl::SetScQuery([](const std::string&) {
        return servicectl::ToolOutput{fixtures::kQueryStopped, {}};
      });
    // A new runner per case starts the prepared specs and the drop count from zero. It must be in
    // place before deps() is called below, which copies the pointer.
    runner_ = std::make_shared<FakeRunner>(clock_);
    size_t queries = 0;
    runner_->answer = [&](const Call& call) {
      if (call.is(kSc, "stop")) return exited(0, c.stopAnswer);
      // Walks through the answers and stays on the last: with two answers the indexes are 0, 1, 1
      // and so on.
      const char* a = c.queryAnswers[std::min(queries++, c.queryAnswers.size() - 1)];
      return exited(0, a);
    };
    servicectl::ServiceControl sc(deps());
    {
      // The prepared stop lives in this inner block so that whatever was not run is destroyed, and
      // counted as dropped, before the counts are checked after it.
      servicectl::PreparedStop prepared = sc.PrepareStop(kName);
      ASSERT_EQ(runner_->preparedSpecs.size(), 2u);
      EXPECT_TRUE(runner_->calls.empty()) << "nothing runs when it is made ready";
      EXPECT_EQ(runner_->preparedSpecs[0].args, (std::vector<std::string>{"stop", kName}));
      EXPECT_EQ(runner_->preparedSpecs[0].timeout, servicectl::kToolVerbTimeout);
      EXPECT_EQ(runner_->preparedSpecs[1].args, (std::vector<std::string>{"query", kName}));
      EXPECT_EQ(runner_->preparedSpecs[1].capture, base::Capture::Stdout);
      EXPECT_EQ(runner_->preparedSpecs[1].timeout, servicectl::kToolQueryTimeout);

      // The stop runs the prepared program in place of a new start. The checks below find a single
      // stop in the calls, and it is marked as prepared.
      const bool stoppedAtOnce = sc.StopService(kName, &prepared);
      EXPECT_EQ(stoppedAtOnce, c.stopAnswer == kStopped);
      ASSERT_EQ(runner_->of(kSc, "stop").size(), 1u);
      EXPECT_TRUE(runner_->of(kSc, "stop")[0].prepared);
      EXPECT_TRUE(logged("SERVICE_NAME: x")) << "the prepared stop's answer goes into the log too";
      // Hands the prepared query over to the query function. Its first call uses the prepared run
      // and later calls start a fresh program, which gives true, false in the second case. With a
      // process-wide query set, the prepared one is dropped instead.
      const servicectl::QueryFunc query = sc.ScQuery(std::move(prepared.query));
      // After an immediate stop the query function is not called, so its prepared run goes unused
      // and is the one drop that the third case expects.
      if (!stoppedAtOnce) {
        EXPECT_TRUE(sc.WaitServiceStopped(query, kName, 15s, 500ms));
      }
    }
    std::vector<bool> got;
    for (const Call& q : runner_->of(kSc, "query")) got.push_back(q.prepared);
    EXPECT_EQ(got, c.wantQueriesPrepared);
    EXPECT_EQ(runner_->droppedUnrun, c.wantDropped);
  }
}

TEST_F(ServiceControlTest, QueryRunErrors) {
  servicectl::ServiceControl sc(deps());
  // A timeout outranks the exit code: the killed run also carries code 1, but the error must name
  // the deadline and not exit status 1.
  const struct {
    const char* what;
    base::ProgramResult result;
    const char* wantErr;  // nullptr: success
  } cases[] = {
      {"clean run", exited(0, fixtures::kQueryRunning), nullptr},
      {"missing service", exited(1060, fixtures::kQueryMissing), "exit status 1060"},
      {"killed at the deadline",
       [] {
         auto r = exited(1);
         r.timedOut = true;
         return r;
       }(),
       "killed at the deadline: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_->answer = [&](const Call&) { return c.result; };
    auto out = sc.ExecScQuery(kName);
    if (c.wantErr) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.message(), c.wantErr);
    } else {
      EXPECT_FALSE(out.err);
    }
  }
  // Joins the two halves: the error made by ExecScQuery for code 1060 must be one that
  // ClassifyScQuery recognises as a missing service.
  runner_->answer = [](const Call&) { return exited(1060, fixtures::kQueryMissing); };
  auto missing = sc.ExecScQuery(kName);
  EXPECT_EQ(servicectl::ClassifyScQuery(missing.output, missing.err).state, ScState::Absent);
}

TEST_F(ServiceControlTest, ProbeScQueryHasA20sDeadline) {
  runner_->answer = [](const Call&) { return exited(0, fixtures::kQueryStopped); };
  servicectl::ServiceControl sc(deps());
  // Deadlines are absolute times, so the start is noted and the difference compared. The fake
  // clock does not move during the call.
  base::MonoTime start = clock_.Mono();
  auto out = sc.ProbeScQuery(kName);
  EXPECT_FALSE(out.err);
  ASSERT_EQ(runner_->calls.size(), 1u);
  ASSERT_TRUE(runner_->calls[0].deadline);
  // This limit comes from the context of the run, unlike ExecScQuery, which leaves the context
  // without a deadline.
  EXPECT_EQ(*runner_->calls[0].deadline - start, 20s);
}

struct WaitCase {
  const char* what;
  base::Duration timeout;
  // Takes the time since the case began, so one function can describe a service whose state
  // changes during the wait.
  std::function<std::pair<int, std::string>(base::Duration at)> sc;  // exit code and output at a time
  bool want;
  size_t wantQueries;
  const char* wantLog;  // nullptr: nothing logged
};

TEST_F(ServiceControlTest, WaitServiceStopped) {
  // The change takes effect at the given moment itself, because the comparison is >=. The case
  // that stops at 15s depends on it: its last query falls exactly there.
  auto at = [](base::Duration when, const char* before, const char* after) {
    return [=](base::Duration t) { return std::pair<int, std::string>(0, t >= when ? after : before); };
  };
  auto always = [](int code, const char* text) {
    return [=](base::Duration) { return std::pair<int, std::string>(code, text); };
  };
  // The query counts follow from the 500 ms interval with one query at the start: stopping after
  // 2s takes 2000 / 500 + 1 = 5 queries, and the full 15s takes 30 sleeps and 31 queries. A
  // missing service counts as stopped, but an unreadable state does not.
  const WaitCase cases[] = {
      {"already stopped", 15s, always(0, fixtures::kQueryStopped), true, 1, nullptr},
      {"absent counts as stopped", 15s, always(1060, fixtures::kQueryMissing), true, 1, nullptr},
      {"zero timeout queries once", 0s, always(0, fixtures::kQueryRunning), false, 1, nullptr},
      {"stops after 2s", 15s, at(2s, fixtures::kQueryStopPending, fixtures::kQueryStopped), true, 5, nullptr},
      {"still running at the deadline", 15s, always(0, fixtures::kQueryRunning), false, 31, nullptr},
      {"unknown is never stopped", 15s, always(5, fixtures::kQueryDenied), false, 31,
       "[sc query] state of \"Kestrova Service\" still unknown after 15s, not treating it as stopped: sc "
       "query "
       "failed: exit status 5"},
      {"stopped only in the last query", 15s, at(15s, fixtures::kQueryRunning, fixtures::kQueryStopped), true,
       31, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own clock starting at zero, so the times given in the table are the
    // elapsed times that the query sees.
    base::FakeClock clock;
    std::vector<std::string> log;
    servicectl::Deps d = deps();
    d.clock = &clock;
    d.log = [&](const std::string& l) { log.push_back(l); };
    servicectl::ServiceControl sc(d);
    size_t queries = 0;
    // Passed in directly instead of going through the runner, so the case controls both the text
    // and the error that the wait has to classify.
    servicectl::QueryFunc query = [&](const std::string& name) {
      EXPECT_EQ(name, kName);
      ++queries;
      auto [code, text] = c.sc(clock.Elapsed());
      servicectl::ToolOutput out{text, {}};
      if (code != 0) out.err = base::Make<servicectl::ExitCodeError>(code);
      return out;
    };
    EXPECT_EQ(sc.WaitServiceStopped(query, kName, c.timeout, 500ms), c.want);
    EXPECT_EQ(queries, c.wantQueries);
    for (base::Duration s : clock.Slept()) EXPECT_EQ(s, 500ms);
    // There is a sleep between queries but none after the last: 31 queries mean 30 sleeps, or 15s,
    // and one query means no time at all.
    EXPECT_EQ(clock.Elapsed(), 500ms * static_cast<int>(c.wantQueries - 1));
    if (c.wantLog) {
      // Only a state that is still unknown at the end is logged, with the reason. A service known
      // to be running at the deadline gives a plain false without a line.
      EXPECT_EQ(log, std::vector<std::string>{c.wantLog});
    } else {
      EXPECT_TRUE(log.empty()) << log.front();
    }
  }
}

TEST_F(ServiceControlTest, PollServiceRunning) {
  servicectl::ServiceControl sc(deps());
  const struct {
    const char* what;
    base::Duration timeout;
    // Measured from the start of the case. One hour lies beyond the timeouts used here and so
    // means that the service does not come up.
    base::Duration runningFrom;  // when sc query starts to print RUNNING
    int code;
    const char* running;
    bool want;
    size_t wantQueries;
  } cases[] = {
      {"zero timeout asks once", 0s, 0s, 0, fixtures::kQueryRunning, true, 1},
      {"zero timeout, not running", 0s, 1h, 0, fixtures::kQueryRunning, false, 1},
      {"running after 3s", 10s, 3s, 0, fixtures::kQueryRunning, true, 7},
      {"never within the timeout", 10s, 1h, 0, fixtures::kQueryRunning, false, 21},
      // A substring test: RUNNING anywhere in the output counts.
      {"RUNNING outside the STATE line", 0s, 0s, 0, "SERVICE_NAME: RUNNING-test\r\nSTATE : 1 STOPPED\r\n",
       true, 1},
      {"a failed run never counts", 0s, 0s, 1060, fixtures::kQueryRunning, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_->calls.clear();
    // The fixture's clock keeps running from case to case, so the answer below counts from this
    // moment.
    base::Duration begin = clock_.Elapsed();
    runner_->answer = [&](const Call& call) {
      bool on = call.at - begin >= c.runningFrom;
      return exited(c.code, on ? c.running : fixtures::kQueryStartPending);
    };
    EXPECT_EQ(sc.PollServiceRunning(kName, c.timeout), c.want);
    EXPECT_EQ(runner_->of(kSc, "query").size(), c.wantQueries);
    // The same number for all calls shows that the polling started no other program than sc query.
    EXPECT_EQ(runner_->calls.size(), c.wantQueries);
  }
  runner_->calls.clear();
  runner_->answer = [](const Call&) { return exited(0, fixtures::kQueryStopped); };
  // A stopped service is the telling case for a single question: a poll that waited would ask
  // again.
  EXPECT_FALSE(sc.IsServiceRunning(kName));
  EXPECT_EQ(runner_->calls.size(), 1u) << "IsServiceRunning asks exactly once";
}

TEST_F(ServiceControlTest, StartNamedServiceLogsOutputAndWarnsOnFailure) {
  servicectl::ServiceControl sc(deps());
  // Exit code 1056 means that the service already runs, yet it is reported like other failures:
  // the output is logged and a warning follows.
  runner_->answer = [](const Call&) { return exited(1056, fixtures::kStartAlreadyRunning); };
  sc.StartNamedService(kName);
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0].spec.program, kSc);
  EXPECT_EQ(runner_->calls[0].spec.args, (std::vector<std::string>{"start", kName}));
  EXPECT_EQ(runner_->calls[0].spec.capture, base::Capture::Both);
  // Each non-blank line of the output, then the warning.
  EXPECT_EQ(log_,
            (std::vector<std::string>{
                "[SC] StartService FAILED 1056:",
                "An instance of the service is already running.",
                "[apply-update] warning: sc start \"Kestrova Service\" failed: exit status 1056 (service may "
                "need manual start)",
            }));
  log_.clear();
  runner_->answer = [](const Call&) { return exited(0, fixtures::kQueryStartPending); };
  sc.StartNamedService(kName);
  // On success the log holds the output of sc.exe and no warning of our own, which would start
  // with this prefix.
  EXPECT_FALSE(
      std::any_of(log_.begin(), log_.end(), [](const std::string& l) { return l.starts_with("[apply"); }));
  // Leading spaces of the output are kept in the log; only the line end is removed.
  EXPECT_TRUE(logged("        STATE              : 2  START_PENDING"));
}

// --- the service program's verbs ----------------------------------------------------

TEST(BuildServiceCmdEnv, Table) {
  // Covers two spellings of the variable to be removed, the override that must stay, and an entry
  // whose name starts with an equals sign. Windows keeps per-drive directories in such entries, so
  // splitting at the first equals sign must not lose them.
  const std::vector<std::string> env = {
      "PATH=C:\\Windows", "KESTROVA_SERVICE_NAME=Test One", "kestrova_service_name=test two",
      "=C:=C:\\x",        "KESV_SERVICE_NAME=Other",        "TEMP=C:\\t"};
  const std::vector<std::string> without = {"PATH=C:\\Windows", "=C:=C:\\x", "KESV_SERVICE_NAME=Other",
                                            "TEMP=C:\\t"};
  // Both spellings go and the other entries keep their order; with the override off, nothing is
  // put in their place.
  EXPECT_EQ(servicectl::buildServiceCmdEnv(env, false), without);
  std::vector<std::string> with = without;
  // With the override on, its value is appended at the end under the name that the service program
  // reads. The old entries are removed first, so just one remains.
  with.push_back("KESTROVA_SERVICE_NAME=Other");
  EXPECT_EQ(servicectl::buildServiceCmdEnv(env, true), with);
  EXPECT_EQ(servicectl::buildServiceCmdEnv({"PATH=x", "KESV_SERVICE_NAME="}, true),
            (std::vector<std::string>{"PATH=x", "KESV_SERVICE_NAME="}))
      << "an empty override adds nothing";
  EXPECT_EQ(servicectl::buildServiceCmdEnv({"kesv_service_name=lower"}, true),
            (std::vector<std::string>{"kesv_service_name=lower", "KESTROVA_SERVICE_NAME=lower"}))
      << "names compare without case, as Windows' do";
}

TEST(ServiceNameFrom, OverrideOnlyWhenAllowedAndSet) {
  // Both conditions are needed: a value that is set does not count unless overrides are allowed,
  // and an empty one falls back to the usual name.
  EXPECT_EQ(servicectl::ServiceNameFrom(false, "Other"), "Kestrova Service");
  EXPECT_EQ(servicectl::ServiceNameFrom(true, ""), "Kestrova Service");
  EXPECT_EQ(servicectl::ServiceNameFrom(true, "Other"), "Other");
}

TEST_F(ServiceControlTest, RunServiceVerb) {
  // The control is given the Windows form of the path, while the file itself is created below
  // through its Host counterpart.
  std::string exe = scratch_.Win("Kestrova\\kestrovad.exe");
  // The mixed case of the second entry checks that the inherited name is removed whatever its
  // spelling.
  env_ = {"PATH=C:\\Windows", "Kestrova_Service_Name=leak", "KESV_SERVICE_NAME=Other"};
  servicectl::ServiceControl sc(deps());

  // Missing: nothing starts.
  runner_->answer = [](const Call&) { return exited(0); };
  base::Error err = sc.RunServiceVerb(exe, "install");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(base::Sprintf("kestrovad not found at %q: ", exe))) << err.message();
  // The cause must remain in the error chain under the longer message, so that callers can tell a
  // missing program from one that failed.
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_TRUE(runner_->calls.empty());

  std::filesystem::create_directories(scratch_.Host("Kestrova"));
  // The file only has to exist to get past the check for a missing program. The fake runner starts
  // nothing, so its content does not matter.
  std::ofstream(scratch_.Host("Kestrova\\kestrovad.exe")) << "MZ";
  const struct {
    const char* what;
    std::function<base::Result<base::ProgramResult>()> result;
    const char* wantErr;  // after the quoted path; nullptr: success
  } cases[] = {
      {"success", [] { return exited(0, "kestrovad: registered service\r\n"); }, nullptr},
      {"non-zero exit", [] { return exited(3, "bad hooks\r\n"); }, " install exited with code 3"},
      {"killed at 60s",
       [] {
         auto r = exited(1);
         r.timedOut = true;
         return r;
       },
       " install timed out after 1m0s: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_->calls.clear();
    log_.clear();
    runner_->answer = [&](const Call&) { return c.result(); };
    err = sc.RunServiceVerb(exe, "install");
    if (c.wantErr) {
      ASSERT_TRUE(err);
      // The message starts with the quoted path, so a path with spaces or backslashes stays
      // readable.
      EXPECT_EQ(err.message(), base::Quote(exe) + c.wantErr);
    } else {
      EXPECT_FALSE(err) << err.message();
      // The program's output reaches the log one line at a time without its CRLF.
      EXPECT_EQ(log_, std::vector<std::string>{"kestrovad: registered service"});
    }
    ASSERT_EQ(runner_->calls.size(), 1u);
    const auto& spec = runner_->calls[0].spec;
    EXPECT_EQ(spec.program, exe);
    EXPECT_EQ(spec.args, std::vector<std::string>{"install"});
    EXPECT_EQ(spec.timeout, 60s);
    EXPECT_EQ(spec.capture, base::Capture::Both);
    // The override is off: the service program gets no name of ours.
    EXPECT_EQ(spec.env, (std::vector<std::string>{"PATH=C:\\Windows", "KESV_SERVICE_NAME=Other"}));
  }

  // The return type is spelled out because the lambda returns a bare error, which has to be
  // converted to a failed result.
  runner_->answer = [](const Call&) -> base::Result<base::ProgramResult> {
    return base::New("start x: denied");
  };
  err = sc.RunServiceVerb(exe, "uninstall");
  ASSERT_TRUE(err);
  // A program that could not start is worded differently from one that ran and failed, and it
  // names no exit code.
  EXPECT_EQ(err.message(), "run " + base::Quote(exe) + " uninstall: start x: denied");
}

// --- recovery actions ---------------------------------------------------------------

TEST_F(ServiceControlTest, RecoveryActionsClearedAndRearmed) {
  servicectl::ServiceControl sc(deps());
  runner_->answer = [](const Call&) { return exited(0, fixtures::kChangeConfig2Success); };
  sc.ClearRecoveryActions(kName);
  sc.RearmRecoveryActions(kName);
  // One run for the clearing and two for the re-arming, which sets the actions first and the flag
  // second.
  ASSERT_EQ(runner_->calls.size(), 3u);
  for (const Call& c : runner_->calls) {
    EXPECT_EQ(c.spec.program, kSc);
    EXPECT_EQ(c.spec.capture, base::Capture::Both);
  }
  // sc.exe wants the equals sign attached to the option name and the value as a separate argument.
  // The empty last argument is what removes the actions, so it must not be dropped as blank.
  EXPECT_EQ(runner_->calls[0].spec.args,
            (std::vector<std::string>{"failure", kName, "reset=", "0", "actions=", ""}));
  // The reset period is in seconds, here one day. The actions are pairs of an action and a delay
  // in milliseconds: two restarts after 5 s, then one after 30 s.
  EXPECT_EQ(runner_->calls[1].spec.args,
            (std::vector<std::string>{"failure", kName, "reset=", "86400",
                                      "actions=", "restart/5000/restart/5000/restart/30000"}));
  // Makes the recovery actions apply also when the service stops by itself with an error code, not
  // just when its process dies.
  EXPECT_EQ(runner_->calls[2].spec.args, (std::vector<std::string>{"failureflag", kName, "1"}));
  EXPECT_EQ(log_, std::vector<std::string>(3, "[SC] ChangeServiceConfig2 SUCCESS"));
}

TEST_F(ServiceControlTest, RecoveryActionFailuresOnlyWarn) {
  servicectl::ServiceControl sc(deps());
  // Neither call returns an error to its caller, so the log is the only place where the failure
  // shows.
  runner_->answer = [](const Call&) { return exited(1060, fixtures::kQueryMissing); };
  sc.ClearRecoveryActions(kName);
  EXPECT_TRUE(
      logged("[apply-update] warning: could not clear the recovery actions of \"Kestrova Service\": exit "
             "status 1060"));
  runner_->calls.clear();
  sc.RearmRecoveryActions(kName);
  EXPECT_EQ(runner_->calls.size(), 1u) << "the re-arm stops at its first failure";
  EXPECT_TRUE(
      logged("[apply-update] warning: could not re-arm the recovery actions of \"Kestrova Service\": "
             "exit status 1060"));
  // The second command failing warns the same way.
  runner_->calls.clear();
  log_.clear();
  // Lets the first command through and fails the second, so both steps of the re-arm are known to
  // report their exit code.
  runner_->answer = [](const Call& c) { return exited(c.spec.args[0] == "failureflag" ? 87 : 0); };
  sc.RearmRecoveryActions(kName);
  EXPECT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(log_, std::vector<std::string>{"[apply-update] warning: could not re-arm the recovery actions of "
                                           "\"Kestrova Service\": exit status 87"});
}

// --- settleAfterCrash ---------------------------------------------------------------

// A service as the control manager shows it after a stop, over fake time: its last exit
// was after, it may be restarted at restartAt, and a restarted service stops once it
// has had stopsNeeded `sc stop` requests (never when -1). goneAt and unknownAt replace
// every later answer with a missing service or an access-denied failure.
struct FakeScm {
  const char* stoppedText = fixtures::kQueryStoppedCrashed;
  // Affects the first query alone; later queries are answered from the times below.
  int firstCode = 0;  // exit code of the first query (5: unreadable, 1060: missing)
  std::optional<base::Duration> restartAt;
  // Compared with all stop requests so far: 3 means that the service reads as running until the
  // third request has come in.
  int stopsNeeded = 1;
  std::optional<base::Duration> goneAt, unknownAt;

  // These setters return the object itself, so that a table row can describe its service in one
  // expression.
  FakeScm& lastExit(const char* text) { return stoppedText = text, *this; }
  FakeScm& firstQueryExits(int code) { return firstCode = code, *this; }
  FakeScm& restart(base::Duration at, int stops) { return restartAt = at, stopsNeeded = stops, *this; }
  FakeScm& gone(base::Duration at) { return goneAt = at, *this; }
  FakeScm& unreadable(base::Duration at) { return unknownAt = at, *this; }

  int stops = 0;
  int queries = 0;
  // The order of the checks decides which state wins: a first-query failure, then a missing
  // service, then an unreadable one, then a restarted one, and last the stopped text.
  base::ProgramResult answer(const Call& c) {
    const std::string& verb = c.spec.args.at(0);
    if (verb == "failure" || verb == "failureflag") return exited(0, fixtures::kChangeConfig2Success);
    if (verb == "stop") {
      // Requests are counted here and their effect shows at the next query; the request itself
      // answers with a pending stop.
      ++stops;
      return exited(0, fixtures::kQueryStopPending);
    }
    // Any other verb is a mistake in the sequence under test and fails here, though the query
    // answers below are still given.
    EXPECT_EQ(verb, "query");
    // The counter goes up on every query, also when firstCode is 0, so the special answer cannot
    // appear later on.
    if (queries++ == 0 && firstCode != 0) {
      return exited(firstCode, firstCode == 1060 ? fixtures::kQueryMissing : fixtures::kQueryDenied);
    }
    if (goneAt && c.at >= *goneAt) return exited(1060, fixtures::kQueryMissing);
    if (unknownAt && c.at >= *unknownAt) return exited(5, fixtures::kQueryDenied);
    if (restartAt && c.at >= *restartAt) {
      // A negative stopsNeeded is tested first and keeps the service running however many requests
      // arrive.
      if (stopsNeeded < 0 || stops < stopsNeeded) return exited(0, fixtures::kQueryRunning);
      return exited(0, fixtures::kQueryStopped);
    }
    return exited(0, stoppedText);
  }
};

struct SettleCase {
  const char* what;
  FakeScm scm;
  bool want;
  // Fake time used by the whole call. A service that is at rest, gone or unreadable at the first
  // query must cost none.
  base::Duration wantElapsed;
  int wantStops;            // sc stop requests
  // One more than the stops when the service is stopped again: four clears against three requests
  // for the restart at 10s. When it will not stop, the two counts are equal.
  int wantClears;           // sc failure ... reset= 0 requests
  const char* wantLastLog;  // nullptr: nothing logged
};

TEST_F(ServiceControlTest, SettleAfterCrash) {
  // Kept as std::string because the table stores c_str() pointers into it; it has to live as long
  // as the cases.
  const std::string watching =
      "[apply-update] service \"Kestrova Service\" last exited with a failure code — watching for a restart "
      "the SCM "
      "already scheduled";
  const std::string restarted =
      "[apply-update] the SCM restarted \"Kestrova Service\" during the swap — stopping it again";
  // Two windows meet here: 35s of watching for a restart, then 20s to stop the restarted service.
  // For the restart at 34s, 32 requests at 500 ms intervals take 16s, which gives 50s in total and
  // goes well past the end of the first window. Losing the service ends the watch with success,
  // and losing sight of its state ends it with failure.
  const SettleCase cases[] = {
      {"clean exit: at rest at once", FakeScm().lastExit(fixtures::kQueryStopped), true, 0s, 0, 0, nullptr},
      {"missing service: gone", FakeScm().firstQueryExits(1060), true, 0s, 0, 0, nullptr},
      {"unreadable state is never gone", FakeScm().firstQueryExits(5), false, 0s, 0, 0,
       "[apply-update] could not read the state of \"Kestrova Service\" after the stop: sc query failed: "
       "exit status "
       "5 — not treating it as gone"},
      {"crashed, no restart within 35s", FakeScm(), true, 35s, 0, 0, watching.c_str()},
      {"service-specific failure is watched too", FakeScm().lastExit(fixtures::kQueryStoppedSpecific), true,
       35s, 0, 0, watching.c_str()},
      // Restarted at 10 s; stops after the third request: seen at 10 s, stop requests at
      // 10, 10.5 and 11 s, STOPPED read at 11.5 s.
      {"restarted at 10s, stopped again", FakeScm().restart(10s, 3), true, 11500ms, 3, 4, restarted.c_str()},
      // Seen at 10 s, so the window ends at 30 s: requests at 10 s ... 30 s.
      {"restarted at 10s, will not stop", FakeScm().restart(10s, -1), false, 30s, 41, 41,
       "[apply-update] the restarted \"Kestrova Service\" would not stop within 20s"},
      // The restart window replaces the 35 s watch: a restart at 34 s still gets 20 s.
      {"restarted at 34s, stopped at 50s", FakeScm().restart(34s, 32), true, 50s, 32, 33, restarted.c_str()},
      {"deleted while watched", FakeScm().gone(5s), true, 5s, 0, 0, watching.c_str()},
      {"unreadable while watched", FakeScm().unreadable(5s), false, 5s, 0, 0,
       "[apply-update] could not read the state of \"Kestrova Service\" while watching for a restart: sc "
       "query "
       "failed: exit status 5 — not treating it as gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restart times count from zero, so each case needs its own clock and a runner tied to it.
    base::FakeClock clock;
    auto runner = std::make_shared<FakeRunner>(clock);
    // A copy, because answering changes the counters and the table is const.
    FakeScm scm = c.scm;
    runner->answer = [&](const Call& call) { return scm.answer(call); };
    std::vector<std::string> log;
    servicectl::Deps d = deps();
    d.clock = &clock;
    d.runner = runner;
    d.log = [&](const std::string& l) {
      // Leaves out what sc.exe itself prints for each cleared recovery action, so that the last
      // line is the one written by the control.
      if (!l.starts_with("[SC]")) log.push_back(l);
    };
    servicectl::ServiceControl sc(d);
    EXPECT_EQ(sc.SettleAfterCrash(kName), c.want);
    EXPECT_EQ(clock.Elapsed(), c.wantElapsed);
    for (base::Duration s : clock.Slept()) EXPECT_EQ(s, 500ms);
    auto stops = runner->of(kSc, "stop");
    EXPECT_EQ(static_cast<int>(stops.size()), c.wantStops);
    // Starts at the second request, so cases with no stop or a single one skip the check.
    for (size_t i = 1; i < stops.size(); ++i)
      EXPECT_EQ(stops[i].at - stops[i - 1].at, 500ms) << "every 500 ms";
    for (const Call& s : stops) {
      EXPECT_EQ(s.spec.args, (std::vector<std::string>{"stop", kName}));
      EXPECT_EQ(s.spec.capture, base::Capture::None) << "the stop's output is discarded";
    }
    int clears = 0;
    for (const Call& f : runner->of(kSc, "failure")) {
      // Each failure command seen must be the clearing form: settling has to leave the service
      // without restart actions and must not arm them again.
      EXPECT_EQ(f.spec.args, (std::vector<std::string>{"failure", kName, "reset=", "0", "actions=", ""}));
      ++clears;
    }
    EXPECT_EQ(clears, c.wantClears);
    if (c.wantLastLog) {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), c.wantLastLog);
      // Applies to the service that will not stop as well: its last line differs, but the restart
      // was announced earlier.
      if (c.wantStops > 0) {
        EXPECT_EQ(std::count(log.begin(), log.end(), restarted), 1) << "the restart is announced once";
      }
    } else {
      EXPECT_TRUE(log.empty()) << log.front();
    }
  }
}

TEST_F(ServiceControlTest, TheProcessWideQueryReplacesExecScQuery) {
  struct Restore {
    ~Restore() { servicectl::SetScQuery(nullptr); }
  } restore;
  int replaced = 0;
  // Answers with a clean stop while the runner below answers RUNNING, so the two possible sources
  // lead to opposite results.
  auto previous = servicectl::SetScQuery([&](const std::string&) {
    ++replaced;
    return servicectl::ToolOutput{fixtures::kQueryStopped, {}};
  });
  EXPECT_FALSE(previous) << "the default is each control's own ExecScQuery";
  runner_->answer = [](const Call&) { return exited(0, fixtures::kQueryRunning); };
  servicectl::ServiceControl sc(deps());
  // A clean stop settles at the first query and the wait is content with its first too, which adds
  // up to the two counted below.
  EXPECT_TRUE(sc.SettleAfterCrash(kName));
  EXPECT_TRUE(sc.WaitServiceStopped(sc.ScQuery(), kName, 15s, 500ms));
  EXPECT_EQ(replaced, 2);
  EXPECT_TRUE(runner_->calls.empty());

  servicectl::SetScQuery(nullptr);
  // The query function is fetched again after the reset. With a zero timeout it asks once, gets
  // RUNNING from the runner and gives up.
  EXPECT_FALSE(sc.WaitServiceStopped(sc.ScQuery(), kName, 0s, 500ms));
  EXPECT_EQ(runner_->of(kSc, "query").size(), 1u);
}

// --- the process number and its check -----------------------------------------------

TEST_F(ServiceControlTest, GetSwapServicePID) {
  servicectl::ServiceControl sc(deps());
  // The last case pairs a failed run with output that holds a valid number, so it passes only if
  // the exit code is checked before the text is read.
  const struct {
    const char* what;
    int code;
    const char* output;
    std::optional<uint32_t> want;
  } cases[] = {
      {"running", 0, fixtures::kQueryExRunning, 2468},
      {"stopped reads 0", 0, fixtures::kQueryExStopped, std::nullopt},
      {"missing service", 1060, fixtures::kQueryMissing, std::nullopt},
      {"a failed run is not read", 1, fixtures::kQueryExRunning, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_->calls.clear();
    runner_->answer = [&](const Call&) { return exited(c.code, c.output); };
    EXPECT_EQ(sc.GetSwapServicePID(kName), c.want);
    ASSERT_EQ(runner_->calls.size(), 1u);
    EXPECT_EQ(runner_->calls[0].spec.program, kSc);
    // Uses queryex because the plain query prints no PID line.
    EXPECT_EQ(runner_->calls[0].spec.args, (std::vector<std::string>{"queryex", kName}));
  }
}

TEST_F(ServiceControlTest, VerifyPIDIsKestrovad) {
  servicectl::ServiceControl sc(deps());
  // The failed and the killed run both carry output that would match, which shows that good text
  // does not make up for a bad run. Doubt gives false, so a process is not confirmed on weak
  // evidence.
  const struct {
    const char* what;
    std::function<base::Result<base::ProgramResult>()> result;
    bool want;
  } cases[] = {
      {"listed as kestrovad.exe", [] { return exited(0, fixtures::kTasklistMatch); }, true},
      {"no such task", [] { return exited(0, fixtures::kTasklistNoTasks); }, false},
      {"a failed run", [] { return exited(1, fixtures::kTasklistMatch); }, false},
      {"killed at 15s",
       [] {
         auto r = exited(1, fixtures::kTasklistMatch);
         r.timedOut = true;
         return r;
       },
       false},
      {"could not start", []() -> base::Result<base::ProgramResult> { return base::New("start: denied"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_->calls.clear();
    runner_->answer = [&](const Call&) { return c.result(); };
    // Taken anew for each case, since the deadline checked below is an absolute time.
    base::MonoTime start = clock_.Mono();
    EXPECT_EQ(sc.VerifyPIDIsKestrovad(2468), c.want);
    ASSERT_EQ(runner_->calls.size(), 1u);
    const Call& call = runner_->calls[0];
    EXPECT_EQ(call.spec.program, kTasklist);
    // tasklist applies both filters together, so the number and the image name must fit the same
    // process. CSV without a header gives the quoted fields that the parser expects.
    EXPECT_EQ(call.spec.args, (std::vector<std::string>{"/FI", "PID eq 2468", "/FI",
                                                        "IMAGENAME eq kestrovad.exe", "/FO", "CSV", "/NH"}));
    ASSERT_TRUE(call.deadline);
    EXPECT_EQ(*call.deadline - start, 15s);
  }
}

// --- no system directory: nothing can start -----------------------------------------

// A runner that, like the system's, cannot start a program that does not exist.
base::Result<base::ProgramResult> cannotStart(const Call& c) {
  // An error without an exit code: the program did not run, so there is no status that could be
  // read as a missing service.
  return base::Errorf("start %s: The system cannot find the path specified.", c.spec.program);
}

TEST_F(ServiceControlTest, UnresolvedSystemDirectoryStartsNothingAndNeverConfirmsAStop) {
  servicectl::Deps d = deps();
  d.systemDir = [] { return base::Result<std::string>(base::New("GetSystemDirectoryW failed")); };
  runner_->answer = cannotStart;
  servicectl::ServiceControl sc(d);
  // When the directory is unknown the tool gets a path that cannot exist, not its bare name, so
  // Windows does not go looking for another sc.exe along the search path.
  EXPECT_EQ(sc.ToolPath("sc.exe"), "\\\\?\\unavailable-system-directory\\sc.exe");

  // The stop sequence's view: the first wait, the process number, its check, the
  // second wait. Nothing ever reads as stopped, so the caller must refuse.
  EXPECT_FALSE(sc.WaitServiceStopped(sc.ScQuery(), kName, 15s, 500ms));
  // The unknown state does not cut the wait short: it uses its full 15s, and the second wait adds
  // 10s to reach 25s.
  EXPECT_EQ(clock_.Elapsed(), 15s);
  EXPECT_FALSE(sc.GetSwapServicePID(kName));
  EXPECT_FALSE(sc.VerifyPIDIsKestrovad(2468));
  EXPECT_FALSE(sc.WaitServiceStopped(sc.ScQuery(), kName, 10s, 500ms));
  EXPECT_EQ(clock_.Elapsed(), 25s);
  EXPECT_FALSE(sc.IsServiceRunning(kName));
  // Returns false at its first unreadable query. The two checks that follow a stop therefore agree
  // that nothing is confirmed.
  EXPECT_FALSE(sc.SettleAfterCrash(kName));
  sc.StartNamedService(kName);
  sc.ClearRecoveryActions(kName);
  sc.RearmRecoveryActions(kName);

  // Holds for every program tried in the whole sequence: none falls back to another location.
  for (const Call& c : runner_->calls) {
    EXPECT_TRUE(c.spec.program == "\\\\?\\unavailable-system-directory\\sc.exe" ||
                c.spec.program == "\\\\?\\unavailable-system-directory\\tasklist.exe")
        << c.spec.program;
  }
  // The placeholder takes the timeout of each wait, so the two waits leave two different lines.
  const std::string unknown =
      "[sc query] state of \"Kestrova Service\" still unknown after %s, not treating it as stopped: sc query "
      "failed: start \\\\?\\unavailable-system-directory\\sc.exe: The system cannot find the path specified.";
  EXPECT_TRUE(logged(base::Sprintf(unknown, 15s)));
  EXPECT_TRUE(logged(base::Sprintf(unknown, 10s)));
  // Compared by their beginnings, since the start error follows. Commands that return nothing must
  // still leave a trace of their failure.
  for (const char* warning :
       {"[apply-update] warning: sc start \"Kestrova Service\" failed: ",
        "[apply-update] warning: could not clear the recovery actions of \"Kestrova Service\": ",
        "[apply-update] warning: could not re-arm the recovery actions of \"Kestrova Service\": ",
        "[apply-update] could not read the state of \"Kestrova Service\" after the stop: "}) {
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [&](const std::string& l) {
      return l.starts_with(warning);
    })) << warning;
  }
}

// The same with the platform's own runner: the unavailable path really fails to start.
TEST(ServiceControlSystemRunner, UnresolvedSystemDirectoryFailsToStart) {
  std::vector<std::string> log;
  servicectl::Deps d = servicectl::ProductionDeps(host::NativeFileSystem(), base::SystemClock(),
                                                  [&](const std::string& l) { log.push_back(l); });
  // Replaced before the control is built, so that the real runner is pointed at the unavailable
  // path and the machine's own sc.exe is not used.
  d.systemDir = [] { return base::Result<std::string>(base::New("no system directory")); };
  servicectl::ServiceControl sc(d);
  auto out = sc.ExecScQuery(kName);
  ASSERT_TRUE(out.err);
  // An empty result matters: if a failed start looked like an exit code, it could be confused with
  // an answer from sc.exe.
  EXPECT_FALSE(servicectl::ExitCodeOf(out.err)) << "a start failure, not an exit code: " << out.err.message();
  // Unknown and not Absent, so a missing tool is not taken as proof that the service has gone.
  EXPECT_EQ(servicectl::ClassifyScQuery(out.output, out.err).state, ScState::Unknown);
  EXPECT_FALSE(sc.IsServiceRunning(kName));
}

}  // namespace
