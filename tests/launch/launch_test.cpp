// The launch logic over a fake system: which process counts as the launched app, which
// explorer.exe lends its token, the shell way's observation on a fake clock, both
// launch variants with their texts, and the retried launch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "launch/launch.h"

namespace {

using namespace std::chrono_literals;
using launch::ExplorerEntry;
using launch::ProcessList;
using launch::WalkStep;

const std::string kApp = "C:\\Program Files\\Kestrova\\app\\Kestrova.exe";
// The folder of kApp. Both launch ways are expected to pass it as the working directory.
const std::string kAppDir = "C:\\Program Files\\Kestrova\\app";

base::Error sysErr(const std::string& text) { return base::New(text); }

// One process the fake system lists.
struct FakeProc {
  uint32_t pid = 0;
  std::string exe;
  // The same session as the fake system's own, so a process belongs to the current user's session
  // unless a test says otherwise.
  base::Result<uint32_t> session = 1u;
  // An error by default: a process whose path a test does not set counts as one whose path cannot
  // be read.
  base::Result<std::string> image = sysErr("Access is denied.");
  base::WallTime created{};
  bool elevated = false;
  bool openFails = false;
  // Empty errors mean success. These two fail later than openFails does, at the token's opening
  // and at its duplication, so that each step can be broken alone.
  base::Error tokenErr;
  base::Error duplicateErr;
};

class FakeToken : public launch::Token {
 public:
  explicit FakeToken(uint32_t from) : from(from) {}
  // The pid of the process the token was taken from. It goes through the duplication unchanged, so
  // a test can tell whose token started the app.
  uint32_t from;
};

class FakeProcessToken : public launch::ProcessToken {
 public:
  FakeProcessToken(uint32_t pid, base::Error dupErr) : pid_(pid), dupErr_(std::move(dupErr)) {}
  base::Result<std::unique_ptr<launch::Token>> Duplicate() override {
    if (dupErr_) return dupErr_;
    return std::unique_ptr<launch::Token>(std::make_unique<FakeToken>(pid_));
  }

 private:
  uint32_t pid_;
  base::Error dupErr_;
};

class FakeProcess : public launch::Process {
 public:
  // Keeps its own copy of the entry, so an open process stays valid when a test changes the list
  // of processes.
  explicit FakeProcess(FakeProc p) : p_(std::move(p)) {}
  base::Result<std::string> ImagePath() override { return p_.image; }
  base::Result<base::WallTime> CreationTime() override { return p_.created; }
  bool Elevated() override { return p_.elevated; }
  base::Result<std::unique_ptr<launch::ProcessToken>> OpenToken() override {
    if (p_.tokenErr) return p_.tokenErr;
    return std::unique_ptr<launch::ProcessToken>(std::make_unique<FakeProcessToken>(p_.pid, p_.duplicateErr));
  }

 private:
  FakeProc p_;
};

// Lets a test hold the shell's reaping task until the launch has returned.
struct Gate {
  // Shared by the fake system, the started shell and sometimes the test. open lets the waiting
  // task go on, and waited reports that it did; both are guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool waited = false;
};

class FakeStarted : public launch::StartedProcess {
 public:
  explicit FakeStarted(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  void Wait() override {
    std::unique_lock<std::mutex> lock(g_->mu);
    g_->cv.wait(lock, [&] { return g_->open; });
    g_->waited = true;
    // The test waits on the same condition variable for waited, so it has to be woken from here.
    g_->cv.notify_all();
  }

 private:
  std::shared_ptr<Gate> g_;
};

struct StartCall {
  std::string exe, arg, dir;
};
struct TokenStart {
  uint32_t tokenFrom;
  std::string app, commandLine, dir;
};

class FakeSystem : public launch::System {
 public:
  // The paths that exist. Clearing this set makes the app missing.
  std::set<std::string> files{kApp};
  uint32_t major = 10;
  base::Result<std::string> windowsDir = std::string("C:\\windows");
  std::vector<FakeProc> procs;
  // Where the process walk breaks off; None lets it run to its end.
  WalkStep failAt = WalkStep::None;
  size_t failAfter = 0;  // entries listed before a Next failure
  // No entry of procs stands for the test's own process; its session is answered from selfSession.
  uint32_t self = 500;
  base::Result<uint32_t> selfSession = 1u;
  base::Error startErr;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  base::Result<uint32_t> startedPid = 4242u;

  std::vector<StartCall> starts;
  std::vector<TokenStart> tokenStarts;
  std::vector<uint32_t> opened;
  int snapshots = 0;

  base::Error Stat(const std::string& path) override {
    if (files.count(path)) return base::Error::success();
    return sysErr("The system cannot find the file specified.");
  }
  uint32_t OSMajorVersion() override { return major; }
  base::Result<std::string> WindowsDir() override { return windowsDir; }
  ProcessList Processes() override {
    ++snapshots;
    ProcessList list;
    // Neither failure has listed anything yet, so the result holds only the error. A later failure
    // keeps the entries that came before it.
    if (failAt == WalkStep::Snapshot || failAt == WalkStep::First) {
      list.failedAt = failAt;
      list.err = sysErr("Access is denied.");
      return list;
    }
    for (const FakeProc& p : procs) {
      if (failAt == WalkStep::Next && list.entries.size() == failAfter) {
        list.failedAt = WalkStep::Next;
        list.err = sysErr("The data area passed to a system call is too small.");
        break;
      }
      list.entries.push_back({p.pid, p.exe});
    }
    return list;
  }
  base::Result<uint32_t> SessionOf(uint32_t pid) override {
    // Answered before the search because the own pid is not in procs. Any other pid must be there,
    // since find gives null for unknown ones.
    if (pid == self) return selfSession;
    return find(pid)->session;
  }
  uint32_t CurrentPID() override { return self; }
  base::Result<std::unique_ptr<launch::Process>> Open(uint32_t pid) override {
    // Recorded before the refusal below, so the tests can count refused attempts as well.
    opened.push_back(pid);
    const FakeProc* p = find(pid);
    if (!p || p->openFails) return sysErr("Access is denied.");
    return std::unique_ptr<launch::Process>(std::make_unique<FakeProcess>(*p));
  }
  base::Result<std::unique_ptr<launch::StartedProcess>> Start(const std::string& exe, const std::string& arg,
                                                              const std::string& dir) override {
    // Also recorded before the possible error, which is why a failed shell start still counts as
    // one start.
    starts.push_back({exe, arg, dir});
    if (startErr) return startErr;
    return std::unique_ptr<launch::StartedProcess>(std::make_unique<FakeStarted>(gate));
  }
  base::Result<uint32_t> StartWithToken(launch::Token& token, const std::string& app,
                                        const std::string& commandLine, const std::string& dir) override {
    // The cast holds because the tokens here come from FakeProcessToken::Duplicate, which makes
    // nothing but FakeToken.
    tokenStarts.push_back({static_cast<FakeToken&>(token).from, app, commandLine, dir});
    return startedPid;
  }

  // The pointer goes into the vector and is valid only until procs changes, so Open copies the
  // entry at once.
  const FakeProc* find(uint32_t pid) const {
    for (const FakeProc& p : procs) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }

  // Lets the reaping task finish (it may still be waiting when a test ends).
  ~FakeSystem() override {
    // The waiting task has its own share of the gate, so it can still wake up and finish after
    // this object is gone.
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
};

// The default session is the fake system's own; another number makes it a different user's shell.
FakeProc explorer(uint32_t pid, std::string image, uint32_t session = 1) {
  FakeProc p;
  p.pid = pid;
  p.exe = "explorer.exe";
  p.session = session;
  p.image = std::move(image);
  return p;
}

FakeProc appProc(uint32_t pid, std::string image, base::WallTime created, bool elevated = false) {
  FakeProc p;
  p.pid = pid;
  p.exe = "Kestrova.exe";
  p.image = std::move(image);
  p.created = created;
  p.elevated = elevated;
  return p;
}

// deps is declared last because it is built from the three members before it. Its log function
// holds this, so a harness must stay where it was made.
struct Harness {
  FakeSystem sys;
  base::FakeClock clock;
  std::vector<std::string> lines;
  launch::Deps deps{sys, clock, [this](const std::string& l) { lines.push_back(l); }};
};

// ---- Which process is the launched app ----

TEST(IsLaunchedApp, PathAndCreationTime) {
  const base::WallTime earliest = base::WallTime() + 1000s;
  // The whole cleaned path is compared without regard to case, also for letters such as Ä and ä.
  // The time limit is inclusive: a process created exactly at earliest counts, one created 1 ns
  // before does not.
  struct Case {
    const char* name;
    std::string image;
    std::string app;
    base::WallTime created;
    bool want;
  } cases[] = {
      {"same path, other case", "c:\\program files\\KESTROVA\\App\\kestrova.EXE", kApp, earliest + 2s, true},
      {"cleaned before the comparison", "C:\\Program Files\\Kestrova\\bin\\..\\app\\\\Kestrova.exe", kApp,
       earliest, true},
      {"case beyond ASCII", "C:\\Programme\\ÄRGER\\app\\Kestrova.exe",
       "C:\\Programme\\ärger\\app\\Kestrova.exe", earliest, true},
      {"created a moment before earliest", kApp, kApp, earliest - 1ns, false},
      {"same name, other directory", "C:\\Users\\u\\Downloads\\Kestrova.exe", kApp, earliest + 2s, false},
      {"a prefix of the app path", "C:\\Program Files\\Kestrova\\app\\Kestrova.exe.old", kApp, earliest,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch::isLaunchedApp(c.image, c.app, c.created, earliest), c.want) << c.name;
  }
}

TEST(FindLaunchedApp, TakesOnlyANewInstanceFromTheAppDirectory) {
  FakeSystem sys;
  const base::WallTime asked = base::WallTime() + 5000s;
  // The limit lies a little before the request. Process 13, created 500 ms early, is still
  // admitted, and process 11, 2 s early, is not.
  const base::WallTime earliest = asked - launch::kCreationMargin;
  // Its path and time would match, so only the refused open keeps it from being chosen.
  FakeProc unreadable = appProc(10, kApp, asked);
  unreadable.openFails = true;
  sys.procs = {
      explorer(2, "C:\\windows\\explorer.exe"),
      appProc(11, kApp, asked - 2s),                  // already running before the request
      appProc(12, "D:\\Other\\Kestrova.exe", asked),  // named like the app, elsewhere
      unreadable,                                     // cannot be opened: no match
      appProc(13, "C:\\PROGRAM FILES\\Kestrova\\app\\Kestrova.exe", asked - 500ms, /*elevated=*/true),
      appProc(14, kApp, asked),
  };
  // This is process 12. It is opened in spite of the capitals, so the name test ignores case, and
  // then its folder rules it out.
  sys.procs[2].exe = "KESTROVA.EXE";
  auto r = launch::findLaunchedApp(sys, kApp, earliest);
  ASSERT_TRUE(r) << r.error().message();
  // Process 14 matches too, but the first match in list order ends the search, so it is never
  // opened.
  EXPECT_EQ(r->pid, 13u);
  EXPECT_TRUE(r->elevated);
  // Only processes named like the app are opened.
  EXPECT_EQ(sys.opened, (std::vector<uint32_t>{11, 12, 10, 13}));

  // Drops both matching processes and leaves the four that do not count.
  sys.procs.erase(sys.procs.begin() + 4, sys.procs.end());
  r = launch::findLaunchedApp(sys, kApp, earliest);
  ASSERT_TRUE(r);
  // No match is a result with pid 0 and not an error, so a caller can tell "not there yet" from a
  // failed search.
  EXPECT_EQ(r->pid, 0u) << "nothing matches yet";
}

TEST(FindLaunchedApp, SnapshotFailures) {
  const base::WallTime earliest = base::WallTime() + 5000s;
  struct Case {
    // The error text names the call that failed. In the row that breaks off after one entry only
    // the explorer has been listed; the app behind it was never seen, so the search must report
    // the error and not "nothing found".
    WalkStep failAt;
    size_t failAfter;
    std::string want;  // error text, or "" for a match
  } cases[] = {
      {WalkStep::Snapshot, 0, "CreateToolhelp32Snapshot: Access is denied."},
      {WalkStep::First, 0, "Process32First: Access is denied."},
      {WalkStep::Next, 1, "Process32Next: The data area passed to a system call is too small."},
      {WalkStep::Next, 2, ""},  // the walk failed after the match: the match counts
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    sys.procs = {explorer(2, "C:\\windows\\explorer.exe"), appProc(14, kApp, earliest)};
    sys.failAt = c.failAt;
    sys.failAfter = c.failAfter;
    auto r = launch::findLaunchedApp(sys, kApp, earliest);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->pid, 14u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// ---- Which explorer.exe lends its token ----

ExplorerEntry entry(uint32_t pid, std::string name, base::Result<uint32_t> session,
                    base::Result<std::string> image) {
  ExplorerEntry e;
  e.pid = pid;
  e.name = std::move(name);
  e.session = std::move(session);
  e.imagePath = std::move(image);
  return e;
}

TEST(PickExplorer, SessionThenWindowsDirectoryThenFallback) {
  // In lower case, while the entries spell the folder in several ways, so the path comparison has
  // to ignore case.
  const std::string expected = "c:\\windows\\explorer.exe";
  const base::Error denied = sysErr("Access is denied.");
  // The name and the session must fit first. Among those left, the one from the Windows directory
  // wins wherever it stands in the list; without one, the first is taken, whether its path is
  // unreadable or points elsewhere. The svchost.exe row carries the right path and is still
  // refused for its name.
  struct Case {
    const char* name;
    std::vector<ExplorerEntry> entries;
    uint32_t want;  // 0: "explorer.exe not found in current session"
  } cases[] = {
      {"the one from the Windows directory wins over an earlier one from elsewhere",
       {entry(1, "svchost.exe", 1u, std::string("C:\\windows\\explorer.exe")),
        entry(7, "explorer.exe", 1u, std::string("C:\\Tools\\explorer.exe")),
        entry(9, "Explorer.EXE", 1u, std::string("C:\\Windows\\explorer.exe"))},
       9},
      {"only an explorer.exe whose path cannot be read: still used",
       {entry(7, "explorer.exe", 1u, denied)},
       7},
      {"two unconfirmed ones: the first",
       {entry(7, "explorer.exe", 1u, denied),
        entry(8, "explorer.exe", 1u, std::string("C:\\Tools\\explorer.exe"))},
       7},
      {"another user's session is never used, not even from the Windows directory",
       {entry(3, "explorer.exe", 2u, std::string("C:\\windows\\explorer.exe")),
        entry(7, "explorer.exe", 1u, denied)},
       7},
      {"only other sessions", {entry(3, "explorer.exe", 2u, std::string("C:\\windows\\explorer.exe"))}, 0},
      {"a session that cannot be read",
       {entry(3, "explorer.exe", denied, std::string("C:\\windows\\explorer.exe"))},
       0},
      {"no explorer at all", {entry(1, "winlogon.exe", 1u, denied)}, 0},
  };
  for (const Case& c : cases) {
    // The 1 is the session to search in.
    auto r = launch::pickExplorer(c.entries, 1, expected);
    if (c.want == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "explorer.exe not found in current session") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(FindExplorerPID, AsksOnlyWhatTheChoiceNeeds) {
  FakeSystem sys;
  // A usable fallback that comes before the confirmed one. It has to be opened to read its path,
  // and the walk must go on after it.
  FakeProc elsewhere = explorer(7, "C:\\Tools\\explorer.exe");
  sys.procs = {explorer(3, "C:\\windows\\explorer.exe", /*session=*/2), elsewhere,
               explorer(9, "C:\\Windows\\Explorer.exe"), explorer(11, "C:\\windows\\explorer.exe")};
  auto r = launch::findExplorerPIDForLaunch(sys);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 9u);
  // The other session's explorer is never opened; the walk ends at the confirmed one.
  EXPECT_EQ(sys.opened, (std::vector<uint32_t>{7, 9}));

  // Setup's own session unreadable: session 0, where no user's shell runs here.
  sys.selfSession = sysErr("Access is denied.");
  r = launch::findExplorerPIDForLaunch(sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "explorer.exe not found in current session");
}

TEST(FindExplorerPID, Failures) {
  // The rows also fix the order of the steps. With both the snapshot and the Windows directory
  // failing, the snapshot's error is returned; with the directory and the first entry failing, the
  // directory's is. So the directory is asked between the two.
  struct Case {
    const char* name;
    WalkStep failAt;
    bool windowsDirFails;
    std::string want;  // error text, or "" for pid 9
  } cases[] = {
      {"snapshot", WalkStep::Snapshot, true, "CreateToolhelp32Snapshot: Access is denied."},
      {"windows directory before the first entry", WalkStep::First, true,
       "windows directory: The filename or extension is too long."},
      {"first entry", WalkStep::First, false, "Process32First: Access is denied."},
      {"a failure later in the walk ends the list", WalkStep::Next, false, ""},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    // With failAfter at 1, only process 9 is listed before the walk breaks off, and it is used as
    // the fallback. A complete walk would have preferred process 10 from the Windows directory.
    sys.procs = {explorer(9, "C:\\tools\\explorer.exe"), explorer(10, "C:\\windows\\explorer.exe")};
    sys.failAt = c.failAt;
    sys.failAfter = 1;
    if (c.windowsDirFails) sys.windowsDir = sysErr("The filename or extension is too long.");
    auto r = launch::findExplorerPIDForLaunch(sys);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, 9u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// ---- The shell way ----

TEST(LaunchViaShell, FindsTheNewProcessAndLogsHowItRuns) {
  // An elevated app is still a successful launch; only the log line differs.
  for (bool elevated : {false, true}) {
    Harness h;
    const base::WallTime asked = h.clock.Now();
    h.sys.procs = {appProc(20, kApp, asked - 5s)};  // an instance from before
    int polls = 0;
    h.clock.OnSleep([&](base::Duration) {
      // The shell's start takes a while; the new process is created at 0.6 s after the
      // request and shows up from the fourth search on.
      if (++polls == 3) h.sys.procs.push_back(appProc(21, kApp, asked + 600ms, elevated));
    });
    // The call returns an error object that is empty on success, so a false value here means that
    // the launch worked.
    ASSERT_FALSE(launch::launchViaShellWith(h.deps, kApp));
    ASSERT_EQ(h.sys.starts.size(), 1u);
    // The program started is explorer.exe with the app's path as its argument. The app itself is
    // not started directly on this way.
    EXPECT_EQ(h.sys.starts[0].exe, "C:\\windows\\explorer.exe");
    EXPECT_EQ(h.sys.starts[0].arg, kApp);
    EXPECT_EQ(h.sys.starts[0].dir, kAppDir);
    // Three waits lie between four searches, so the process was found 750 ms after the request.
    EXPECT_EQ(h.clock.Slept(), std::vector<base::Duration>(3, 250ms));
    ASSERT_EQ(h.lines.size(), 1u);
    EXPECT_EQ(h.lines[0], elevated
                              ? "[launch] app started via shell (PID 21) but reports ELEVATED — the shell "
                                "itself is elevated"
                              : "[launch] app started via shell, de-elevated (PID 21)");
  }
}

TEST(LaunchViaShell, TheCreationMarginAdmitsAProcessStartedJustBeforeTheRequest) {
  Harness h;
  // The process is 900 ms older than the request and still counts. Compare the row with 2 s in the
  // next test, which does not.
  h.sys.procs = {appProc(21, kApp, h.clock.Now() - 900ms)};
  ASSERT_FALSE(launch::launchViaShellWith(h.deps, kApp));
  EXPECT_EQ(h.lines, std::vector<std::string>{"[launch] app started via shell, de-elevated (PID 21)"});
}

TEST(LaunchViaShell, NotObservedWithinTheWindow) {
  struct Case {
    const char* name;
    // The failing searches are those from firstFailingPoll on, this many in a row: 1 from 60 is
    // the last search alone, and 5 from 10 are the searches 10 to 14.
    int failingPolls;  // the last searches that fail (snapshot refused)
    int firstFailingPoll;
    std::string want;
  } cases[] = {
      {"nothing found", 0, 0, "shell launch not observed within 15s"},
      {"the last search failed", 1, 60,
       "shell launch not observed within 15s: CreateToolhelp32Snapshot: "
       "Access is denied."},
      {"an earlier failure is forgotten by a later clean search", 5, 10,
       "shell launch not observed within 15s"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.sys.procs = {appProc(20, kApp, h.clock.Now() - 2s)};  // running since before the request
    // The first search runs before any sleep, so the counter starts at 1 and the failure is set
    // once before the launch begins.
    int poll = 1;
    auto setFailure = [&] {
      bool fail = poll >= c.firstFailingPoll && poll < c.firstFailingPoll + c.failingPolls;
      h.sys.failAt = fail ? WalkStep::Snapshot : WalkStep::None;
    };
    setFailure();
    // Each sleep separates two searches, so this prepares the one that follows.
    h.clock.OnSleep([&](base::Duration) {
      ++poll;
      setFailure();
    });
    base::Error err = launch::launchViaShellWith(h.deps, kApp);
    ASSERT_TRUE(err) << c.name;
    // Only the error of the last search is added to the text, since that one leaves open whether
    // the app was there.
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(h.sys.snapshots, 60) << c.name << ": a search every 250 ms for 15 s";
    // 60 searches and a full 15 s mean that a wait follows the last search as well.
    EXPECT_EQ(h.clock.Elapsed(), 15s) << c.name;
    EXPECT_TRUE(h.lines.empty()) << c.name;
  }
}

TEST(LaunchViaShell, FailuresBeforeTheObservation) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> setup;
    std::string want;
    // Only a launch that got as far as the shell has a start to count; the other two rows stop
    // before it.
    size_t starts;
  } cases[] = {
      {"app missing", [](FakeSystem& s) { s.files.clear(); },
       "app not found at \"C:\\\\Program Files\\\\Kestrova\\\\app\\\\Kestrova.exe\": The system cannot find "
       "the "
       "file specified.",
       0},
      {"windows directory", [](FakeSystem& s) { s.windowsDir = sysErr("Access is denied."); },
       "windows directory: Access is denied.", 0},
      {"shell start", [](FakeSystem& s) { s.startErr = sysErr("Access is denied."); },
       "start C:\\windows\\explorer.exe: Access is denied.", 1},
  };
  for (const Case& c : cases) {
    Harness h;
    c.setup(h.sys);
    base::Error err = launch::launchViaShellWith(h.deps, kApp);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(h.sys.starts.size(), c.starts) << c.name;
    // No snapshot was taken, so a failure here returns at once and does not spend the 15 s of the
    // observation.
    EXPECT_EQ(h.sys.snapshots, 0) << c.name;
  }
}

TEST(LaunchViaShell, TheShellIsReapedOnItsOwnTaskAfterTheLaunchReturned) {
  std::shared_ptr<Gate> gate;
  {
    Harness h;
    h.sys.procs = {appProc(21, kApp, h.clock.Now())};
    // The test's own share keeps the gate alive beyond the block, where the harness is destroyed.
    gate = h.sys.gate;
    ASSERT_FALSE(launch::launchViaShellWith(h.deps, kApp));
    // The gate is still closed here, so a launch that waited for the shell would hang and not
    // reach this line. The lock is declared after h and therefore released before it; the fake
    // system's destructor takes the same mutex and would otherwise block forever.
    std::lock_guard<std::mutex> lock(gate->mu);
    EXPECT_FALSE(gate->waited) << "the launch must not wait for the shell to end";
  }  // the fake system and the harness are gone; the reaping task still holds the process
  std::unique_lock<std::mutex> lock(gate->mu);
  // The destructor has opened the gate, so this returns as soon as the task has run. There is no
  // time limit: a shell that nobody waits for would hang the test here.
  gate->cv.wait(lock, [&] { return gate->waited; });
}

// ---- The token way, both variants ----

void addUserShell(FakeSystem& sys) {
  // Replaces the whole list, so further processes have to be added after this call. The order
  // matters too: other tests reach the current user's explorer, process 9, as procs[1].
  sys.procs = {explorer(3, "C:\\windows\\explorer.exe", 2), explorer(9, "C:\\windows\\explorer.exe")};
}

TEST(LaunchDeElevatedOnce, WindowsTenGoesStraightToTheTokenWay) {
  Harness h;
  addUserShell(h.sys);
  ASSERT_FALSE(launch::launchDeElevatedOnce(h.deps, kApp));
  EXPECT_TRUE(h.sys.starts.empty());
  ASSERT_EQ(h.sys.tokenStarts.size(), 1u);
  const TokenStart& t = h.sys.tokenStarts[0];
  // Process 3 comes first in the list but belongs to another session, so its token must not be
  // used.
  EXPECT_EQ(t.tokenFrom, 9u);
  EXPECT_EQ(t.app, kApp);
  // The path contains spaces, so it is quoted in the command line, while the app path passed
  // beside it is plain.
  EXPECT_EQ(t.commandLine, "\"C:\\Program Files\\Kestrova\\app\\Kestrova.exe\"");
  EXPECT_EQ(t.dir, kAppDir);
  EXPECT_EQ(h.lines, std::vector<std::string>{"[apply-update] app launched de-elevated (PID 4242)"});
}

TEST(LaunchDeElevatedOnce, WindowsEightPointOneTriesTheShellFirst) {
  // The shell way succeeds: no token launch.
  {
    Harness h;
    // Windows 8.1 reports major version 6, and the fake's default is 10. This number alone decides
    // whether the shell way is tried.
    h.sys.major = 6;
    addUserShell(h.sys);
    // Already there at the first search and created at the time of the request, so the shell way
    // succeeds without a wait.
    h.sys.procs.push_back(appProc(21, kApp, h.clock.Now()));
    ASSERT_FALSE(launch::launchDeElevatedOnce(h.deps, kApp));
    EXPECT_EQ(h.sys.starts.size(), 1u);
    EXPECT_TRUE(h.sys.tokenStarts.empty());
    EXPECT_EQ(h.lines, std::vector<std::string>{"[launch] app started via shell, de-elevated (PID 21)"});
  }
  // The shell way is not observed: the token way follows.
  {
    Harness h;
    h.sys.major = 6;
    addUserShell(h.sys);
    // No app process ever appears, so the shell way uses up its 15 s on the fake clock. Its error
    // goes only into the log, and the result is that of the token launch.
    ASSERT_FALSE(launch::launchDeElevatedOnce(h.deps, kApp));
    EXPECT_EQ(h.sys.starts.size(), 1u);
    EXPECT_EQ(h.sys.tokenStarts.size(), 1u);
    EXPECT_EQ(h.lines, (std::vector<std::string>{"[apply-update] shell launch failed (shell launch not "
                                                 "observed within 15s) — trying the token launch",
                                                 "[apply-update] app launched de-elevated (PID 4242)"}));
  }
}

TEST(LaunchDeElevatedOnce, TheSetupTwinNeverTriesTheShell) {
  Harness h;
  // With this version the other variant starts with the shell, so the absence of a start shows a
  // real difference between the two.
  h.sys.major = 6;
  addUserShell(h.sys);
  ASSERT_FALSE(launch::setupLaunchDeElevatedOnce(h.deps, kApp));
  EXPECT_TRUE(h.sys.starts.empty());
  ASSERT_EQ(h.sys.tokenStarts.size(), 1u);
  EXPECT_EQ(h.sys.tokenStarts[0].commandLine, "\"C:\\Program Files\\Kestrova\\app\\Kestrova.exe\"");
  EXPECT_EQ(h.lines, std::vector<std::string>{"[install] app launched de-elevated (PID 4242)"});
}

TEST(LaunchDeElevatedOnce, EachStepNamesItsCall) {
  // Each row breaks one step of the token way, in the order in which the steps run. The expected
  // text begins with the step that failed, so a log line is enough to tell where a launch stopped.
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> setup;
    std::string want;
  } cases[] = {
      {"app missing", [](FakeSystem& s) { s.files.clear(); },
       "app not found at \"C:\\\\Program Files\\\\Kestrova\\\\app\\\\Kestrova.exe\": The system cannot find "
       "the "
       "file specified."},
      {"no explorer in the session", [](FakeSystem& s) { s.procs.erase(s.procs.begin() + 1); },
       "find explorer: explorer.exe not found in current session"},
      {"explorer cannot be opened",
       [](FakeSystem& s) {
         // The refused open also makes the path unreadable during the search, but the process is
         // still chosen as the fallback. The error therefore comes from the later open for the
         // token and not from "find explorer".
         s.procs[1].openFails = true;
         s.procs[1].image = sysErr("Access is denied.");
       },
       "OpenProcess(explorer): Access is denied."},
      {"token", [](FakeSystem& s) { s.procs[1].tokenErr = sysErr("Access is denied."); },
       "OpenProcessToken: Access is denied."},
      {"duplicate",
       [](FakeSystem& s) {
         s.procs[1].duplicateErr = sysErr(
             "Either a required impersonation level "
             "was not provided, or the provided "
             "impersonation level is invalid.");
       },
       "DuplicateTokenEx: Either a required impersonation level was not provided, or the provided "
       "impersonation "
       "level is invalid."},
      {"start",
       [](FakeSystem& s) { s.startedPid = sysErr("A required privilege is not held by the client."); },
       "CreateProcessWithTokenW: A required privilege is not held by the client."},
  };
  for (const Case& c : cases) {
    for (bool setupTwin : {false, true}) {
      Harness h;
      addUserShell(h.sys);
      // Runs after the user's shell was added, because several rows change its entry.
      c.setup(h.sys);
      base::Error err = setupTwin ? launch::setupLaunchDeElevatedOnce(h.deps, kApp)
                                  : launch::launchDeElevatedOnce(h.deps, kApp);
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.want) << c.name << (setupTwin ? " (setup twin)" : "");
      // A single attempt returns its failure without logging it; the retried launch writes the
      // line with the attempt number.
      EXPECT_TRUE(h.lines.empty()) << c.name;
    }
  }
}

// ---- The retried launch ----

TEST(LaunchDeElevated, RetriesUntilTheUserShellAppears) {
  for (bool setupTwin : {false, true}) {
    Harness h;
    int sleeps = 0;
    h.clock.OnSleep([&](base::Duration) {
      // The shell appears during the third wait, so three attempts fail and the fourth succeeds.
      if (++sleeps == 3) addUserShell(h.sys);
    });
    base::Error err = setupTwin ? launch::setupLaunchDeElevatedWith(h.deps, kApp)
                                : launch::launchDeElevatedWith(h.deps, kApp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(h.clock.Slept(), std::vector<base::Duration>(3, 1s));
    // Three failure lines and one for the success.
    ASSERT_EQ(h.lines.size(), 4u);
    EXPECT_EQ(
        h.lines[2],
        "de-elevated launch failed (attempt 3): find explorer: explorer.exe not found in current session -- "
        "retrying in 1s");
    EXPECT_EQ(h.lines[3], setupTwin ? "[install] app launched de-elevated (PID 4242)"
                                    : "[apply-update] app launched de-elevated (PID 4242)");
  }
}

TEST(LaunchDeElevated, GivesUpWithTheLastErrorOrAtOnceWhenTheAppIsMissing) {
  {
    Harness h;  // no explorer ever
    base::Error err = launch::setupLaunchDeElevatedWith(h.deps, kApp);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "find explorer: explorer.exe not found in current session");
    // 15 waits of 1 s lie between 16 attempts. The last attempt is not followed by another wait,
    // and its own error is the one returned.
    EXPECT_EQ(h.clock.Slept().size(), 15u);
    EXPECT_EQ(h.lines.back(),
              "de-elevated launch failed (attempt 16, giving up after 15s): find explorer: explorer.exe not "
              "found in "
              "current session");
  }
  {
    Harness h;
    addUserShell(h.sys);
    // The explorer is present, so only the app is missing. Waiting cannot bring it back, so this
    // error ends the launch at the first attempt, with no wait and no line about a retry.
    h.sys.files.clear();
    base::Error err = launch::launchDeElevatedWith(h.deps, kApp);
    ASSERT_TRUE(err);
    EXPECT_EQ(
        err.message(),
        "app not found at \"C:\\\\Program Files\\\\Kestrova\\\\app\\\\Kestrova.exe\": The system cannot find "
        "the file specified.");
    EXPECT_TRUE(h.clock.Slept().empty());
    EXPECT_TRUE(h.lines.empty());
  }
}

}  // namespace
