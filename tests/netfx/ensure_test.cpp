// The prerequisite flow step by step, with a fake for every seam: registry views, free
// space, the HTTP transport, the sleep, the run of the redistributable, the clock; the
// files are real, in a scratch folder.
#include "netfx/ensure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/fmt.h"
#include "base/syserr.h"
#include "download_fixture.h"
#include "fake_http.h"
#include "netfx/testoverride.h"
#include "scratch_fs.h"
#include "securefolders/securedir.h"

namespace {

using netfxtest::Answer;
using netfxtest::FakeTransport;

using netfxtest::PinnedBytes;
using netfxtest::Sha256Hex;

using Views = std::map<int, base::Result<uint32_t>>;

// One record per call of the fake Run. It holds the file's bytes because Ensure removes the
// redistributable before it returns, so a test could not read them afterwards.
struct RunCall {
  std::string exe;
  std::vector<std::string> args;
  std::string dir;
  std::string content;    // the file as it was while it ran
  bool writable = false;  // whether someone else could open it for writing meanwhile
};

// The defaults describe one good flow: 4.8 is missing by one release number, the disk is roomy,
// the setup exits 0 and the registry then shows 4.8. The callbacks capture this and read the
// members when called, so a test may change before, after, runResult or freeBytes after SetUp.
// Replacing transport is different: o.HTTPClient must then be rebuilt around the new one. Answers
// are not queued here; a test that downloads adds its own.
class EnsureFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // MkdirPlain is not given usersRead, so the flag is recorded here for the test to check.
    o.MkdirAdmin = [this](const std::string& p, bool usersRead) {
      mkdirUsersRead.push_back(usersRead);
      return securefolders::MkdirPlain(s.fs(), p);
    };
    dir = s.Win("Kestrova.netfx");
    target = dir + "\\ndp.exe";
    partial = target + ".part";
    transport = std::make_shared<FakeTransport>(&clock);
    o.Dir = dir;
    o.Sources = {"https://a.example/ndp.exe?k=1", "https://b.example/ndp.exe"};
    // Size and digest are computed from F, so serving F unchanged satisfies the pin, and changing
    // one byte breaks it.
    o.Pin = {"ndp.exe", static_cast<int64_t>(F.size()), Sha256Hex(F)};
    // The fake registry switches from before to after once Run has been called, as a real setup
    // would change it. A view missing from the map makes at() throw, which fails a test that reads
    // the registry when it should not.
    o.ReadRelease = [this](int view) { return (ran ? after : before).at(view); };
    // One retry means two tries in total, the number that the download error messages report.
    o.MaxRetries = 1;
    o.StallTimeout = std::chrono::seconds(60);
    o.BackoffBase = std::chrono::seconds(1);
    o.BackoffCap = std::chrono::seconds(30);
    o.RunTimeout = std::chrono::minutes(20);
    o.InstallHeadroom = int64_t{2} << 30;
    o.HTTPClient = std::make_shared<netfx::HTTPClient>(transport, netfx::checkRedirect);
    // An error set in freeErr wins over freeBytes. The folder is checked too, since the answer
    // only matters for the volume that takes the download.
    o.FreeSpace = [this](const std::string& folder) -> base::Result<uint64_t> {
      EXPECT_EQ(folder, dir);
      if (freeErr) return freeErr;
      return freeBytes;
    };
    o.Run = [this](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                   const std::string& wd) {
      // The content is read before the file is opened for the write probe below, so it shows what
      // the setup itself would have found.
      RunCall c{exe, args, wd, testutil::ReadFile(s.Host("Kestrova.netfx\\ndp.exe")), false};
      // The open is an attempt only: its success or failure is the result. Truncate mode is
      // avoided, as it would empty the file under test.
      auto w = s.fs().Create(exe, host::CreateMode::Append);
      c.writable = w.ok();
      runs.push_back(c);
      ran = true;
      if (runHook) return runHook(ctx);
      return runResult;
    };
    // Waits are recorded and return at once, so retries cost no real time. The fake clock is not
    // moved by them either.
    o.Sleep = [this](const base::Context&, base::Duration d) {
      slept.push_back(d);
      return base::Error::success();
    };
    o.Progress = [this](const netfx::Event& e) { events.push_back(e); };
    o.Logf = [this](const std::string& l) { logs.push_back(l); };
    o.Clock = &clock;
    o.FS = s.shared();
  }

  // Queues a single full answer. Ensure removes the file after the run, so a test that calls
  // Ensure several times must queue one for each download.
  void serveFile() { transport->Add({.code = 200, .body = F}); }
  bool exists(const std::string& p) { return s.fs().Lstat(p).ok(); }
  // Checks the two file names only. The folder may stay, and DownloadRunAndReRead expects it to.
  void expectNoLeftovers() {
    EXPECT_FALSE(exists(target)) << "the redistributable is left behind";
    EXPECT_FALSE(exists(partial)) << "the partial download is left behind";
  }

  // Its length is the source of the numbers in the tests: a total of 10000, a last byte 9999 in
  // Content-Range, and 6000 bytes left after a partial file of 4000.
  const std::string F = PinnedBytes(10000);
  testutil::ScratchFS s;
  std::vector<bool> mkdirUsersRead;
  std::string dir, target, partial;
  // Declared ahead of transport and o, which are given its address. Members are destroyed in
  // reverse order, so the clock outlives both.
  base::FakeClock clock;
  std::shared_ptr<FakeTransport> transport;
  netfx::Options o;
  // 528039 is one below the required 528040, the closest value that must still count as missing.
  Views before{{0, 528039u}, {1, 0u}};
  // Exactly the required number, so a check written as "greater than" would fail the ordinary
  // flow.
  Views after{{0, 528040u}, {1, 0u}};
  bool ran = false;
  netfx::RunOutcome runResult{0, {}};
  std::function<netfx::RunOutcome(const base::Context&)> runHook;
  uint64_t freeBytes = uint64_t{100} << 30;
  base::Error freeErr;
  std::vector<RunCall> runs;
  std::vector<base::Duration> slept;
  std::vector<netfx::Event> events;
  std::vector<std::string> logs;
};

// Two codes besides 0 count as installed, 1641 and 3010, and both ask for a restart. The last two
// rows stand for codes without a text of their own: they fail with the number in the message, and
// a negative code keeps its sign.
TEST(ClassifyExit, TheExitCodeTable) {
  using netfx::ExitOutcome;
  struct Case {
    int code;
    ExitOutcome outcome;
    const char* reason;
  } cases[] = {
      {0, ExitOutcome::Installed, "installed"},
      {1602, ExitOutcome::Failed, "the .NET Framework 4.8 setup was cancelled (1602)"},
      {1618, ExitOutcome::Failed, "another installation is already in progress (1618)"},
      {1638, ExitOutcome::Failed, "another version of .NET Framework 4 is already installed (1638)"},
      {1641, ExitOutcome::InstalledRestart, "installed; the installer started a restart (1641)"},
      {3010, ExitOutcome::InstalledRestart, "installed; a restart is required to finish (3010)"},
      {5100, ExitOutcome::Failed, "this PC does not meet the .NET Framework 4.8 requirements (5100)"},
      {1, ExitOutcome::Failed, "the .NET Framework 4.8 setup failed (exit code 1)"},
      {-1073741819, ExitOutcome::Failed, "the .NET Framework 4.8 setup failed (exit code -1073741819)"},
  };
  for (const Case& c : cases) {
    netfx::ExitClass got = netfx::ClassifyExit(c.code);
    EXPECT_EQ(got.Outcome, c.outcome) << c.code;
    EXPECT_EQ(got.Reason, c.reason) << c.code;
  }
}

TEST_F(EnsureFlow, AlreadyPresentReturnsAtOnce) {
  // The limit itself is enough, so the comparison with 528040 is inclusive.
  before = {{0, 528040u}, {1, 0u}};
  netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.AlreadyPresent);
  EXPECT_FALSE(r.RestartRecommended);
  EXPECT_EQ(r.Release, 528040u);
  EXPECT_EQ(r.ExitCode, 0);
  // The whole list is compared, so an additional log line on this path fails the test.
  EXPECT_EQ(logs, std::vector<std::string>{"netfx: .NET Framework 4.8 present (Release=528040)"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Phase, netfx::PhaseChecking);
  EXPECT_TRUE(transport->Seen().empty());
  EXPECT_FALSE(exists(dir)) << "nothing is created when 4.8 is there";
}

TEST_F(EnsureFlow, DownloadRunAndReRead) {
  serveFile();
  // A nonzero code that still means success: Err must stay empty while ExitCode keeps 3010 and the
  // restart flag is set.
  runResult = {3010, {}};
  netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_FALSE(r.AlreadyPresent);
  EXPECT_TRUE(r.RestartRecommended);
  EXPECT_EQ(r.Release, 528040u);
  EXPECT_EQ(r.ExitCode, 3010);

  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].exe, target);
  EXPECT_EQ(runs[0].dir, dir);
  // The order counts as well as the content, because the vectors are compared element by element.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"/q", "/norestart", "/ChainingPackage", "Kestrova",
                                                    "/log", dir + "\\ndp48.log"}));
  EXPECT_EQ(runs[0].content, F) << "the proven file is the one that runs";
#ifdef _WIN32
  EXPECT_FALSE(runs[0].writable) << "the file must be locked against writers while it runs";
#endif
  EXPECT_EQ(mkdirUsersRead, std::vector<bool>{false}) << "the folder is for administrators only";
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "netfx: .NET Framework 4.8 missing (Release=528039, need >= 528040)",
                      "netfx: running the .NET Framework 4.8 setup (log " + dir + "\\ndp48.log)",
                      "netfx: setup exited 3010: installed; a restart is required to finish (3010)",
                  }));
  // The number of download events in the middle is left open, so the test looks at fixed places
  // from the front and from the back only.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0].Phase, netfx::PhaseChecking);
  EXPECT_EQ(events[1].Phase, netfx::PhaseDownloading);
  EXPECT_EQ(events[1].Done, 0);
  EXPECT_EQ(events[1].Total, 10000);
  // The last three events are the final download report, verifying and installing, which puts the
  // download report at size - 3.
  const netfx::Event& lastDownload = events[events.size() - 3];
  EXPECT_EQ(lastDownload.Phase, netfx::PhaseDownloading);
  EXPECT_EQ(lastDownload.Done, 10000);
  EXPECT_EQ(events[events.size() - 2].Phase, netfx::PhaseVerifying);
  EXPECT_EQ(events[events.size() - 2].Total, 10000);
  EXPECT_EQ(events.back().Phase, netfx::PhaseInstalling);
  // The installing phase announces no total, unlike the download and the verification with their
  // 10000 bytes.
  EXPECT_EQ(events.back().Total, 0);
  expectNoLeftovers();
  EXPECT_TRUE(exists(dir)) << "the download folder stays";
}

TEST_F(EnsureFlow, OutcomesOfTheRun) {
  struct Case {
    const char* name;
    netfx::RunOutcome run;
    // Left empty where the exit code alone decides the failure. A second registry read would then
    // throw in at(), so these rows also prove that none takes place.
    Views reRead;
    const char* wantErr;  // null: success
    bool restart;
    // The re-read value when the second read works, otherwise the 528039 of the first read. "The
    // re-read fails" exits 0 and still reports 528039.
    uint32_t release;
    int exitCode;
  } cases[] = {
      {"0 and 4.8 present", {0, {}}, {{0, 528040u}, {1, 0u}}, nullptr, false, 528040, 0},
      {"1641 restarts", {1641, {}}, {{0, 528049u}, {1, 0u}}, nullptr, true, 528049, 1641},
      {"the 32-bit view counts",
       {0, {}},
       {{0, netfx::ErrReleaseNotPresent}, {1, 528040u}},
       nullptr,
       false,
       528040,
       0},
      {"0 but still below",
       {0, {}},
       {{0, 528039u}, {1, 0u}},
       "netfx: .NET Framework 4.8 is still not installed after the setup ran (Release=528039, need >= "
       "528040)",
       false,
       528039,
       0},
      {"another installation",
       {1618, {}},
       {},
       "netfx: another installation is already in progress (1618) [exit 1618]",
       false,
       528039,
       1618},
      {"requirements not met",
       {5100, {}},
       {},
       "netfx: this PC does not meet the .NET Framework 4.8 requirements (5100) [exit 5100]",
       false,
       528039,
       5100},
      {"1638 is a failure",
       {1638, {}},
       {},
       "netfx: another version of .NET Framework 4 is already installed (1638) [exit 1638]",
       false,
       528039,
       1638},
      {"the run did not complete",
       {-1, base::New("start C:\\x: access denied")},
       {},
       "netfx: .NET Framework 4.8 setup did not complete: start C:\\x: access denied",
       false,
       528039,
       -1},
      {"the re-read fails",
       {0, {}},
       {{0, base::New("denied")}, {1, base::New("denied too")}},
       "netfx: cannot re-read the .NET Framework version: registry view 0: denied",
       false,
       528039,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first read of the next case would already use after, and a value such as
    // 528040 would end the flow as already present.
    ran = false;
    runs.clear();
    serveFile();
    runResult = c.run;
    after = c.reRead;
    netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
    // An empty Error has the message "<nil>", so success and failure go through one comparison.
    EXPECT_EQ(r.Err.message(), c.wantErr ? c.wantErr : "<nil>");
    EXPECT_EQ(r.RestartRecommended, c.restart);
    EXPECT_EQ(r.Release, c.release);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_FALSE(r.AlreadyPresent);
    // The exit code must be recoverable from the returned error by type, not only from its text.
    if (c.run.Code == 1618) {
      auto x = base::As<netfx::ExitError>(r.Err);
      ASSERT_TRUE(x);
      EXPECT_EQ(x->Code, 1618);
    }
    // Exit code 0 is not taken as proof. The registry decides, and the caller can recognise this
    // failure by its sentinel.
    if (std::string(c.name) == "0 but still below") {
      EXPECT_TRUE(base::Is(r.Err, netfx::ErrStillNotInstalled));
    }
    expectNoLeftovers();
  }
}

// Each case stops the flow at a different step ahead of the run: the version check, the download,
// the digest check and the clearing of an old target.
TEST_F(EnsureFlow, FailuresBeforeTheRunLeaveNothing) {
  const base::Error denied = base::New("access denied");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantErr;
  } cases[] = {
      {"both registry views failing",
       [&] {
         // The two errors differ so that the message shows which one is reported: that of view 0.
         before = {{0, denied}, {1, base::New("other")}};
       },
       "netfx: cannot read the .NET Framework version: registry view 0: access denied"},
      {"every try failing",
       [&] {
         // Both tries are used up by different failures, and the message carries the last one, the
         // refused connection, not the 503.
         transport->Add({.code = 503});
         transport->Add({.err = base::New("connection refused")});
       },
       "netfx: download failed after 2 tries: connection refused"},
      {"a digest mismatch",
       [&] {
         std::string bad = F;
         // Flipping one bit keeps the length at 10000, so the size cannot give the change away and
         // only the digest can.
         bad[5000] ^= 1;
         transport->Add({.code = 200, .body = bad});
       },
       "netfx: downloaded file does not match the pinned sha256: got "},
      {"a short download",
       [&] {
         // The first answer ends after 4000 of 10000 bytes. The second resumes at byte 4000 and
         // owes 6000 but brings 1000, hence "1000 of 6000": the count covers the last answer, not
         // the 5000 bytes received in all.
         transport->Add({.code = 200, .body = F.substr(0, 4000), .contentLength = -1});
         transport->Add({.code = 206,
                         .header = {{"Content-Range", "bytes 4000-9999/10000"}},
                         .body = F.substr(4000, 1000),
                         .contentLength = -1});
       },
       "netfx: download failed after 2 tries: netfx: connection ended after 1000 of 6000 bytes: unexpected "
       "EOF"},
      {"a leftover target that cannot be removed",
       [&] {
         ASSERT_FALSE(s.fs().Mkdir(dir));
         ASSERT_FALSE(s.fs().Mkdir(target));
         // The entry inside makes the directory at the target's path non-empty, so a plain remove
         // fails and the flow must report it.
         ASSERT_FALSE(s.fs().Mkdir(target + "\\inside"));
       },
       "netfx: remove " + target + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case replaces before with errors, so the normal state is restored ahead of each
    // arrange.
    before = {{0, 528039u}, {1, 0u}};
    transport = std::make_shared<FakeTransport>(&clock);
    // The client holds the transport it was built with; replacing transport alone would leave
    // Ensure talking to the old one.
    o.HTTPClient = std::make_shared<netfx::HTTPClient>(transport, netfx::checkRedirect);
    runs.clear();
    c.arrange();
    netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
    ASSERT_TRUE(r.Err);
    // Only the start is compared, because some messages go on with a computed digest or a system
    // error text.
    EXPECT_EQ(r.Err.message().substr(0, c.wantErr.size()), c.wantErr);
    EXPECT_TRUE(runs.empty());
    // Zero here means that nothing ran, so a caller must look at Err before reading ExitCode as
    // success. A run that was tried but did not complete gives -1 instead.
    EXPECT_EQ(r.ExitCode, 0);
    // In that case the undeletable target is the obstacle the test itself put there.
    if (std::string(c.name) != "a leftover target that cannot be removed") expectNoLeftovers();
    s.fs().RemoveAll(dir).ignore();
  }
}

TEST_F(EnsureFlow, ForcedLocalRedistributable) {
  // A release that would normally end the flow at once. The override makes the first check count
  // it as 0, while the read after the run is real and yields 528040.
  before = {{0, 528049u}, {1, 0u}};
  o.ForceNotInstalled = true;
  // The copy holds F, the bytes the pin describes. No answer is queued on the transport, so the
  // file can come from nowhere else.
  o.LocalRedist = s.Win("local.exe");
  {
    auto f = s.fs().Create(o.LocalRedist, host::CreateMode::Exclusive);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(F).ok());
    ASSERT_FALSE((*f)->Close());
  }
  netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Release, 528040u);
  EXPECT_TRUE(transport->Seen().empty());
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "netfx: test override: pretending .NET 4.8 is not installed (registry Release=528049)");
  EXPECT_EQ(logs[1], "netfx: .NET Framework 4.8 missing (Release=0, need >= 528040)");
  EXPECT_EQ(logs[2], "netfx: test override: using local redistributable instead of a download");
  EXPECT_TRUE(exists(o.LocalRedist)) << "the local copy is the caller's";
  expectNoLeftovers();
}

// The need is the headroom plus the bytes still to fetch. With 4000 of 10000 bytes already there
// it is 2147483648 + 6000 = 2147489648; that much free space passes and one byte less is refused.
TEST_F(EnsureFlow, FreeSpaceWithHeadroom) {
  const int64_t headroom = int64_t{2} << 30;
  struct Case {
    const char* name;
    int64_t partialBytes;
    uint64_t free;
    bool refused;
  } cases[] = {
      {"exactly enough", 0, static_cast<uint64_t>(headroom + 10000), false},
      {"one byte short", 0, static_cast<uint64_t>(headroom + 9999), true},
      {"a partial file lowers the need", 4000, static_cast<uint64_t>(headroom + 6000), false},
      {"but not below what is left", 4000, static_cast<uint64_t>(headroom + 5999), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case sets ran, and the after values would make the next one return before it
    // reaches the space check.
    ran = false;
    // The folder survives from case to case, so this also relies on MkdirPlain accepting a plain
    // directory that already exists.
    ASSERT_FALSE(securefolders::MkdirPlain(s.fs(), dir));
    if (c.partialBytes > 0) {
      auto f = s.fs().Create(partial, host::CreateMode::Truncate);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->Write(F.substr(0, static_cast<size_t>(c.partialBytes))).ok());
      ASSERT_FALSE((*f)->Close());
      // A partial file is resumed, so the answer is a 206 whose range starts at the first missing
      // byte, 4000, and whose body holds only the rest.
      transport->Add({.code = 206,
                      .header = {{"Content-Range", base::Sprintf("bytes %d-9999/10000", c.partialBytes)}},
                      .body = F.substr(static_cast<size_t>(c.partialBytes))});
    } else {
      serveFile();
    }
    freeBytes = c.free;
    netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
    if (c.refused) {
      int64_t need = headroom + 10000 - c.partialBytes;
      EXPECT_EQ(
          r.Err.message(),
          base::Sprintf("netfx: not enough free disk space for .NET Framework 4.8: %d bytes free, %d needed",
                        c.free, need));
      EXPECT_TRUE(base::Is(r.Err, netfx::ErrNotEnoughSpace));
      EXPECT_TRUE(exists(partial) == (c.partialBytes > 0)) << "a refusal changes nothing";
      // A refused case never fetches its queued answer. A new transport drops it, so that the next
      // case does not receive the wrong body.
      transport = std::make_shared<FakeTransport>(&clock);
      o.HTTPClient = std::make_shared<netfx::HTTPClient>(transport, netfx::checkRedirect);
    } else {
      EXPECT_FALSE(r.Err) << r.Err.message();
    }
    s.fs().Remove(partial).ignore();
  }

  // A failed query is not a refusal. freeBytes still holds the last, too small value, so success
  // here shows that the check was skipped with a log line and the download went on.
  freeErr = base::New("no such volume");
  serveFile();
  ran = false;
  // The index below counts from the start of this one flow: entry 0 is the "missing" line and
  // entry 1 the skipped check.
  logs.clear();
  netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(logs[1], "netfx: free-space check skipped: no such volume");
}

TEST_F(EnsureFlow, TheRunDeadlineKills) {
  // The production runner over a program that outlives the deadline: the fake runner
  // lets 20 minutes pass, as a hung redistributable would.
  class HangingRunner : public base::ProgramRunner {
   public:
    explicit HangingRunner(base::FakeClock& c) : c_(c) {}
    base::Result<base::ProgramResult> Run(const base::Context& ctx, const base::ProgramSpec& spec) override {
      seen = spec;
      // Exactly o.RunTimeout, so a deadline measured on the fake clock has passed when ctx.Done()
      // is read below. The test itself does not wait.
      c_.Advance(std::chrono::minutes(20));
      base::ProgramResult r;
      r.started = true;
      r.timedOut = ctx.Done();
      // A killed program still has some exit code. The test expects -1 from Ensure, so this 1 must
      // not come through as a result of the setup.
      r.exitCode = 1;
      return r;
    }
    base::ProgramSpec seen;

   private:
    base::FakeClock& c_;
  };
  auto runner = std::make_shared<HangingRunner>(clock);
  // Replaces the fixture's fake Run, so ran stays false and runs stays empty; what was started is
  // read from runner->seen instead.
  o.Run = netfx::execRun(runner);
  serveFile();
  netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
  EXPECT_EQ(
      r.Err.message(),
      "netfx: .NET Framework 4.8 setup did not complete: timed out or cancelled: context deadline exceeded");
  // The cause stays wrapped in the error, so a caller can tell a deadline from other failures
  // without parsing the text.
  EXPECT_TRUE(base::Is(r.Err, base::ErrDeadlineExceeded));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(runner->seen.program, target);
  EXPECT_EQ(runner->seen.dir, dir);
  EXPECT_EQ(runner->seen.args.size(), 6u);
  expectNoLeftovers();
}

// The name is joined to the download folder, so it must be a single plain component: separators, a
// drive colon and the dot names could lead elsewhere. The messages quote the name, which is why
// the backslash appears doubled. The last row cuts the digest to 63 characters, one short of a
// SHA-256 in hex.
TEST(ValidatePin, Refusals) {
  const std::string digest(64, 'a');
  struct Case {
    netfx::Pin pin;
    const char* wantErr;  // null: accepted
  } cases[] = {
      {{"ndp48.exe", 1, digest}, nullptr},
      {{"", 1, digest}, "netfx: invalid pinned file name \"\""},
      {{".", 1, digest}, "netfx: invalid pinned file name \".\""},
      {{"..", 1, digest}, "netfx: invalid pinned file name \"..\""},
      {{"a/b.exe", 1, digest}, "netfx: invalid pinned file name \"a/b.exe\""},
      {{"a\\b.exe", 1, digest}, "netfx: invalid pinned file name \"a\\\\b.exe\""},
      {{"c:b.exe", 1, digest}, "netfx: invalid pinned file name \"c:b.exe\""},
      {{"ndp48.exe", 0, digest}, "netfx: the pin has no size or sha256"},
      {{"ndp48.exe", 1, digest.substr(1)}, "netfx: the pin has no size or sha256"},
  };
  for (const Case& c : cases) {
    base::Error err = netfx::validatePin(c.pin);
    EXPECT_EQ(err.message(), c.wantErr ? c.wantErr : "<nil>") << c.pin.FileName;
  }
}

// The pin is checked ahead of side effects: no request is sent and the folder is not created.
TEST_F(EnsureFlow, AnInvalidPinIsRefusedBeforeAnyDownload) {
  o.Pin.FileName = "..";
  netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
  EXPECT_EQ(r.Err.message(), "netfx: invalid pinned file name \"..\"");
  EXPECT_TRUE(transport->Seen().empty());
  EXPECT_FALSE(exists(dir));
}

TEST_F(EnsureFlow, PrepareDirRefusals) {
  ASSERT_FALSE(s.fs().Mkdir(s.Win("real")));
  {
    auto f = s.fs().Create(s.Win("file"), host::CreateMode::Exclusive);
    ASSERT_TRUE(f.ok());
  }
  std::error_code ec;
  std::filesystem::create_directory_symlink(s.Host("real"), s.Host("link"), ec);
  // Success of the call is not enough. The link must also show up as a reparse point through the
  // file system under test, or the link cases would check nothing.
  const bool haveLink = !ec && s.fs().Lstat(s.Win("link")).ok() && s.fs().Lstat(s.Win("link"))->IsReparse();
  // A creator that trusts whatever is there, so that prepareDir's own examination shows.
  auto lenient = [](const std::string&, bool) { return base::Error::success(); };
  struct Case {
    const char* name;
    std::string path;
    bool lenientCreator;
    std::string wantErr;
  } cases[] = {
      {"empty", "", false, "netfx: unusable download directory: \"\" is not an absolute path"},
      {"relative", "Kestrova.netfx", false,
       "netfx: unusable download directory: \"Kestrova.netfx\" is not an absolute path"},
      {"a file", s.Win("file"), true,
       base::Sprintf("netfx: unusable download directory: %q is not a plain directory", s.Win("file"))},
      {"a link, seen by prepareDir", s.Win("link"), true,
       base::Sprintf("netfx: unusable download directory: %q is not a plain directory", s.Win("link"))},
      {"a link, seen by the creator", s.Win("link"), false,
       base::Sprintf("netfx: unusable download directory: %q is not a plain directory (reparse point?)",
                     s.Win("link"))},
      {"missing after the creator", s.Win("gone"), true, "netfx: unusable download directory: lstat "},
      {"a plain directory", s.Win("real"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("link") != std::string::npos && !haveLink) {
      continue;  // Wine creates no symbolic link; the junction case is the Windows test's
    }
    // Does its own examination and refuses a link first, which is why the same link gives a
    // message with "(reparse point?)" here and a shorter one with the lenient creator.
    securefolders::MkdirAdminFunc strict = [this](const std::string& p, bool) {
      return securefolders::MkdirPlain(s.fs(), p);
    };
    base::Error err = netfx::prepareDir(s.fs(), c.lenientCreator ? lenient : strict, c.path);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, c.wantErr.size()), c.wantErr);
    // Whichever step refuses, the creator or prepareDir, the caller sees the same sentinel.
    EXPECT_TRUE(base::Is(err, netfx::ErrUnusableDir));
  }
}

// The override is shared state outside the Options, so the order matters: plain defaults first,
// then the two overrides, and DisableTestOverride last, because no override can be set after it.
TEST(DefaultOptions, ValuesAndTheTestOverride) {
  testutil::ScratchFS s;
  base::FakeClock clock;
  netfx::Options o = netfx::DefaultOptions(s.shared(), clock, "C:\\Program Files\\Kestrova.netfx");
  EXPECT_EQ(o.Dir, "C:\\Program Files\\Kestrova.netfx");
  EXPECT_EQ(o.FS, s.shared());
  EXPECT_EQ(o.Clock, &clock);
  ASSERT_EQ(o.Sources.size(), 6u);
  // The list is two single sources followed by a pair that appears twice, at 2 and 3 and again at
  // 4 and 5, so those addresses get a second turn.
  EXPECT_EQ(o.Sources[2], o.Sources[4]);
  EXPECT_EQ(o.Sources[3], o.Sources[5]);
  EXPECT_NE(o.Sources[2], o.Sources[3]);
  for (const std::string& src : o.Sources) EXPECT_EQ(src.rfind("https://", 0), 0u) << src;
  EXPECT_NE(o.Sources[0].find("/fwlink/?linkid=2088631"), std::string::npos);
  EXPECT_NE(
      o.Sources[1].find("/download/f/3/a/f3a6af84-da23-40a5-8d1c-49cc10c8e76f/NDP48-x86-x64-AllOS-ENU.exe"),
      std::string::npos);
  EXPECT_NE(o.Sources[2].find("/windows/prereq/ndp48-x86-x64-allos-enu.exe"), std::string::npos);
  EXPECT_EQ(o.Pin.FileName, "ndp48-x86-x64-allos-enu.exe");
  EXPECT_EQ(o.Pin.Size, 121346568);
  EXPECT_EQ(o.Pin.SHA256.size(), 64u);
  EXPECT_FALSE(netfx::validatePin(o.Pin));
  EXPECT_EQ(o.MaxRetries, 5);
  EXPECT_EQ(o.StallTimeout, std::chrono::seconds(60));
  EXPECT_EQ(o.BackoffBase, std::chrono::seconds(1));
  EXPECT_EQ(o.BackoffCap, std::chrono::seconds(30));
  EXPECT_EQ(o.RunTimeout, std::chrono::minutes(20));
  EXPECT_EQ(o.InstallHeadroom, 2147483648);
  EXPECT_FALSE(o.ForceNotInstalled);
  EXPECT_TRUE(o.LocalRedist.empty());

  // withDefaults fills in the timeouts, the backoff cap and the callbacks, but a zero MaxRetries
  // or BackoffBase is kept as a valid choice. Negative values are handled below: retries become 0
  // and the stall timeout returns to 60 seconds.
  netfx::Options w = netfx::withDefaults(netfx::Options{});
  EXPECT_EQ(w.MaxRetries, 0);
  EXPECT_EQ(w.StallTimeout, std::chrono::seconds(60));
  EXPECT_EQ(w.BackoffBase, base::Duration::zero());
  EXPECT_EQ(w.BackoffCap, std::chrono::seconds(30));
  EXPECT_EQ(w.RunTimeout, std::chrono::minutes(20));
  EXPECT_TRUE(w.HTTPClient && w.FreeSpace && w.Run && w.Sleep && w.Logf && w.ReadRelease && w.OpenLocked);
  netfx::Options neg;
  neg.MaxRetries = -3;
  neg.StallTimeout = -std::chrono::seconds(1);
  EXPECT_EQ(netfx::withDefaults(neg).MaxRetries, 0);
  EXPECT_EQ(netfx::withDefaults(neg).StallTimeout, std::chrono::seconds(60));
  // FS and Clock have no default, so even completed options are refused until the caller supplies
  // them.
  EXPECT_EQ(netfx::Ensure(base::Context::Background(), w).Err.message(),
            "netfx: Options.FS and Options.Clock are required");

  // The override, as a test build sets it; the installer switches it off for good.
  netfx::TestOverride ov;
  ov.ForceNotInstalled = true;
  ov.Sources = {"http://127.0.0.1:8080/ndp.exe"};
  ov.Pin = {"stand-in.exe", 123, std::string(64, 'b')};
  ov.LocalRedist = "C:\\stand-in.exe";
  ASSERT_TRUE(netfx::SetTestOverride(ov));
  o = netfx::DefaultOptions(s.shared(), clock, "C:\\K.netfx");
  EXPECT_TRUE(o.ForceNotInstalled);
  EXPECT_EQ(o.Sources, ov.Sources);
  EXPECT_EQ(o.Pin.FileName, "stand-in.exe");
  EXPECT_EQ(o.LocalRedist, "C:\\stand-in.exe");

  // The override applies field by field. ForceNotInstalled is still set here, yet the empty list
  // and the pin without digest fall back to the built-in values, although that pin still has a
  // name and a size.
  ov.Sources.clear();
  ov.Pin.SHA256.clear();
  ASSERT_TRUE(netfx::SetTestOverride(ov));
  o = netfx::DefaultOptions(s.shared(), clock, "C:\\K.netfx");
  EXPECT_EQ(o.Sources.size(), 6u) << "an empty list keeps the sources";
  EXPECT_EQ(o.Pin.FileName, "ndp48-x86-x64-allos-enu.exe") << "a pin without digest keeps the pin";

  netfx::DisableTestOverride();
  o = netfx::DefaultOptions(s.shared(), clock, "C:\\K.netfx");
  EXPECT_FALSE(o.ForceNotInstalled);
  EXPECT_TRUE(o.LocalRedist.empty());
  EXPECT_FALSE(netfx::SetTestOverride(ov)) << "nothing re-enables it";
  EXPECT_FALSE(netfx::DefaultOptions(s.shared(), clock, "C:\\K.netfx").ForceNotInstalled);
}

// A zero or negative wait returns success at once, but a cancelled context is checked first and
// gives ErrCanceled even for a zero wait.
TEST(SleepCtx, EndsWithTheContext) {
  EXPECT_FALSE(netfx::sleepCtx(base::Context::Background(), base::Duration::zero()));
  EXPECT_FALSE(netfx::sleepCtx(base::Context::Background(), -std::chrono::seconds(1)));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel(base::Error());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(netfx::sleepCtx(ctx, std::chrono::hours(1)), base::ErrCanceled);
  EXPECT_EQ(netfx::sleepCtx(ctx, base::Duration::zero()), base::ErrCanceled);
  // Measured on the real clock. Five seconds leaves room for a slow machine and still shows that
  // the hour was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Asks the real system, so only a positive amount can be expected. A folder that does not exist
// must give an error rather than a size of 0.
TEST(FreeSpaceOS, ReportsTheVolume) {
  testutil::TempDir t;
  auto free = netfx::freeSpaceOS(t.path());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(netfx::freeSpaceOS(t.path() + "/no/such/folder"));
}

#ifndef _WIN32
// A program that ran and exited 7 is not an error at this level: Err stays empty and Code carries
// the 7 for ClassifyExit to judge. Err together with -1 is kept for a run that gave no usable exit
// code, such as a program that cannot be started.
TEST(ExecRun, ExitStatusAndStartFailure) {
  netfx::RunFunc run = netfx::execRun(base::SystemRunner());
  netfx::RunOutcome r = run(base::Context::Background(), "/bin/sh", {"-c", "exit 7"}, "/");
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Code, 7);
  r = run(base::Context::Background(), "/bin/sh", {"-c", "exit 0"}, "/");
  EXPECT_EQ(r.Code, 0);
  r = run(base::Context::Background(), "/no/such/program", {}, "/");
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Code, -1);
}
#endif

}  // namespace
