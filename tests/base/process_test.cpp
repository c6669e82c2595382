// The system program runner against real child processes: /bin/sh scripts on Linux,
// kv_runchild.exe (built beside this test) on Windows.
#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf8.h"
#include "base/win32_owners.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace base {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A fresh, empty directory for one test.
std::string freshDir(const std::string& name) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directories.
  fs::path p = fs::temp_directory_path() / Sprintf("kv-runner-%d-%s",
                                                   static_cast<int64_t>(
#ifdef _WIN32
                                                       GetCurrentProcessId()
#else
                                                       getpid()
#endif
                                                           ),
                                                   name);
  // An earlier process may have had the same id, so leftovers go first; a stale marker file would
  // make waitForFile return too early. A path that does not exist is no error here.
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// Waits for a real child to reach a point it marks by creating a file.
bool waitForFile(const std::string& path) {
  // The limit turns a child that never gets there into a false result instead of a hang.
  auto until = SteadyClock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Splits text in which every piece ends in a NUL. Empty pieces are kept, so "a\0\0" gives "a" and
// "", and anything after the last NUL is dropped.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The children, one per behaviour.
#ifdef _WIN32
constexpr int kKilledExitCode = 1;

std::string childExe() {
  wchar_t self[MAX_PATH];
  // The returned length leaves out the terminator, so the view built from it holds exactly the
  // path.
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return winpath::Join(winpath::Dir(utf8::Narrow(std::wstring_view(self, n))), "kv_runchild.exe");
}
ProgramSpec child(std::vector<std::string> verbs) {
  return {.program = childExe(), .args = std::move(verbs)};
}

ProgramSpec exitWith(const std::string& code) { return child({"exit", code}); }
ProgramSpec outErr() { return child({"outerr"}); }
ProgramSpec lots(size_t n) { return child({"lots", std::to_string(n)}); }
ProgramSpec touchThenSleep(const std::string& marker) { return child({"touch", marker, "sleep", "30000"}); }
ProgramSpec touch(const std::string& marker) { return child({"touch", marker}); }
// Starts a grandchild that shares the output and sleeps, then sleeps itself.
ProgramSpec treeSleeper() { return child({"spawn", "30000", "sleep", "30000"}); }
// Starts a grandchild that shares the output and sleeps, prints its id and exits 0.
ProgramSpec orphanHolder() { return child({"spawn", "30000"}); }
ProgramSpec envProbe(const std::string& a, const std::string& b) { return child({"env", a, "env", b}); }
ProgramSpec cwdProbe() { return child({"cwd"}); }
// The verb goes in front, so the caller's arguments follow it in their own order.
ProgramSpec echoArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "args");
  return child(std::move(args));
}
std::string missingProgram(const std::string& dir) { return winpath::Join(dir, "absent\\nothing.exe"); }
std::string existingProgram() { return childExe(); }

void setParentEnv(const char* name, const char* value) {
  SetEnvironmentVariableW(utf8::Widen(name).c_str(), utf8::Widen(value).c_str());
}
// The id comes straight from captured output; stoul stops at the first character that is no digit,
// so a line end after it does no harm.
void killPid(const std::string& pid) {
  // OpenProcess gives null when the process cannot be opened, for instance because it is gone;
  // there is nothing to kill then.
  win::UniqueHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(pid))));
  if (h) TerminateProcess(h.get(), 1);
}
#else
// The shell convention for death by a signal: SIGKILL is 9, so this is 137.
constexpr int kKilledExitCode = 128 + SIGKILL;

// With -c, the first argument after the script becomes $0. The extra "sh" fills that place, so
// params start at $1.
ProgramSpec shell(const std::string& script, std::vector<std::string> params = {}) {
  ProgramSpec spec{.program = "/bin/sh", .args = {"-c", script, "sh"}};
  spec.args.insert(spec.args.end(), params.begin(), params.end());
  return spec;
}

ProgramSpec exitWith(const std::string& code) { return shell("exit " + code); }
ProgramSpec outErr() { return shell("printf out1; printf err1 >&2; printf out2; printf err2 >&2"); }
ProgramSpec lots(size_t n) { return shell("head -c " + std::to_string(n) + " /dev/zero"); }
ProgramSpec touchThenSleep(const std::string& marker) {
  // exec puts sleep in the shell's own process, so the sleeper is the direct child and not a
  // grandchild. The marker exists before the sleep begins.
  return shell("touch \"$1\"; exec sleep 30", {marker});
}
ProgramSpec touch(const std::string& marker) { return shell("touch \"$1\"", {marker}); }
ProgramSpec treeSleeper() { return shell("sleep 30 & sleep 30"); }
// $! is the id of the background sleep. The shell does not wait for it, so it exits at once while
// the sleep still holds the output.
ProgramSpec orphanHolder() { return shell("sleep 30 & echo $!"); }
ProgramSpec envProbe(const std::string& a, const std::string& b) {
  // Without a colon, ${X-unset} falls back when X is missing but not when it is empty. The names
  // are pasted into the script, so they must be plain variable names.
  return shell("printf '%s\\n' \"${" + a + "-unset}\" \"${" + b + "-unset}\"");
}
// -P resolves symbolic links, which makes the answer comparable with fs::canonical.
ProgramSpec cwdProbe() { return shell("pwd -P"); }
ProgramSpec echoArgs(std::vector<std::string> args) {
  // printf repeats its format for each argument, so each one ends in a NUL, the form splitNul
  // reads. A line feed as separator would not do, since arguments may contain one.
  return shell("printf '%s\\0' \"$@\"", std::move(args));
}
std::string missingProgram(const std::string& dir) { return dir + "/absent/nothing"; }
std::string existingProgram() { return "/bin/sh"; }

void setParentEnv(const char* name, const char* value) { setenv(name, value, 1); }
void killPid(const std::string& pid) { kill(static_cast<pid_t>(std::stol(pid)), SIGKILL); }
#endif

// Returns a value, so it cannot use the ASSERT macros, which return nothing. A failed run is
// recorded and a default result comes back, so the caller carries on with its remaining checks and
// clean-up.
ProgramResult mustRun(const Context& ctx, const ProgramSpec& spec) {
  auto r = SystemRunner()->Run(ctx, spec);
  if (!r) ADD_FAILURE() << "run failed: " << r.error().message();
  if (!r) return {};
  EXPECT_TRUE(r->started);
  return *r;
}
ProgramResult mustRun(const ProgramSpec& spec) { return mustRun(Context::Background(), spec); }

TEST(ProgramRunner, RefusesRelativePrograms) {
#ifdef _WIN32
  // The last two look rooted but still depend on the process: "C:name" starts at the current
  // directory of drive C, and "\name" at the current drive.
  std::vector<std::string> paths = {"", "kv_runchild.exe", "bin\\kv_runchild.exe", "C:kv_runchild.exe",
                                    "\\kv_runchild.exe"};
#else
  std::vector<std::string> paths = {"", "sh", "bin/sh", "./sh"};
#endif
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    auto r = SystemRunner()->Run(Context::Background(), {.program = p});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), Sprintf("program path %q is not absolute", p));
  }
}

TEST(ProgramRunner, StartFailuresAreErrors) {
  std::string dir = freshDir("startfail");
  struct Case {
    const char* name;
    ProgramSpec spec;
    bool notExist;
  } cases[] = {
      {"missing program", {.program = missingProgram(dir)}, true},
      {"missing directory", {.program = existingProgram(), .dir = dir + "/absent"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SystemRunner()->Run(Context::Background(), c.spec);
    ASSERT_FALSE(r);
    // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of
    // the message is the system's own text and is left open.
    EXPECT_EQ(r.error().message().rfind("start " + c.spec.program + ": ", 0), 0u) << r.error().message();
    EXPECT_NE(SysCode(r.error()), 0u);
    if (c.notExist) {
      EXPECT_TRUE(Is(r.error(), ErrNotExist)) << r.error().message();
    }
  }
}

TEST(ProgramRunner, EndedContextStartsNothing) {
  std::string marker = freshDir("ended") + "/started";
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelling before the run gives an error and no result. CancelKills covers the other side:
  // once the child is running, a cancel gives a result with cancelled set.
  cancel(Error());
  auto r = SystemRunner()->Run(ctx, touchThenSleep(marker));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProgramRunner, ExitCodePropagates) {
  struct Case {
    ProgramSpec spec;
    int code;
  } cases[] = {
      {exitWith("0"), 0},
      {exitWith("3"), 3},
#ifdef _WIN32
      {exitWith("3010"), 3010},
      {exitWith("0xC0000005"), static_cast<int>(0xC0000005u)},
#else
      {exitWith("255"), 255},
      {shell("kill -TERM $$"), 128 + SIGTERM},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.args.back());
    ProgramResult r = mustRun(c.spec);
    // Exit codes are compared as int, so on Windows 0xC0000005 is expected as the negative number
    // with the same 32 bits. On Linux a child ended by SIGTERM, 15, must read as 143.
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_FALSE(r.timedOut || r.cancelled);
  }
}

TEST(ProgramRunner, CapturesTheChosenStreams) {
  struct Case {
    Capture mode;
    std::string output;
  } cases[] = {
      {Capture::None, ""},
      {Capture::Stdout, "out1out2"},
      {Capture::Stderr, "err1err2"},
      {Capture::Both, "out1err1out2err2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ProgramSpec spec = outErr();
    spec.capture = c.mode;
    ProgramResult r = mustRun(spec);
    // For Both, the expected text mixes the streams in the order the child wrote them, an order
    // that two separately read pipes could not guarantee.
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.exitCode, 0);
  }
}

// Output past the cap is read and dropped, so a child writing far more than a pipe
// holds still finishes.
TEST(ProgramRunner, CapKeepsTheFirstBytes) {
  // The first two rows pin the boundary: 100 bytes under a cap of 100 are complete, 101 are
  // truncated. A cap of 0 with capture on keeps nothing yet counts as truncated, while
  // Capture::None is never truncated because nothing was to be kept.
  struct Case {
    Capture mode;
    size_t written, cap, kept;
    bool truncated;
  } cases[] = {
      {Capture::Stdout, 100, 100, 100, false},      {Capture::Stdout, 101, 100, 100, true},
      {Capture::Stdout, 4 << 20, 1000, 1000, true}, {Capture::Both, 4 << 20, 0, 0, true},
      {Capture::None, 4 << 20, 100, 0, false},      {Capture::Stdout, 1 << 20, 2 << 20, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d bytes, cap %d", c.written, c.cap));
    ProgramSpec spec = lots(c.written);
    spec.capture = c.mode;
    spec.captureCap = c.cap;
    // If the runner stopped reading at the cap, the child would block on a full pipe; the timeout
    // turns that into a failed check rather than a hang.
    spec.timeout = std::chrono::seconds(60);
    ProgramResult r = mustRun(spec);
    EXPECT_EQ(r.output.size(), c.kept);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
  }
}

// A deadline kills the child and everything it started: the grandchild that shares
// the output pipe dies too, so the run ends long before the drain limit.
TEST(ProgramRunner, DeadlineKillsTheTree) {
  // Each row sets one of the two limits and leaves the other at zero, so both sources of a
  // deadline are seen to give the same result.
  struct Case {
    const char* name;
    Duration specTimeout;
    Duration ctxTimeout;
  } cases[] = {
      {"spec timeout", std::chrono::milliseconds(300), Duration::zero()},
      {"context deadline", Duration::zero(), std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    // Does nothing, so that the call at the end of the loop works in the row without a context
    // deadline too.
    Context::CancelFunc cancel = [](Error) {};
    if (c.ctxTimeout > Duration::zero()) std::tie(ctx, cancel) = ctx.WithTimeout(SystemClock(), c.ctxTimeout);
    ProgramSpec spec = treeSleeper();
    spec.timeout = c.specTimeout;
    spec.capture = Capture::Stdout;
    // Deliberately longer than the 10 seconds allowed below: a grandchild that survived would hold
    // the pipe until this limit and fail the time check.
    spec.drainLimit = std::chrono::seconds(20);
    auto start = SteadyClock::now();
    ProgramResult r = mustRun(ctx, spec);
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.exitCode, kKilledExitCode);
    cancel(Error());
  }
}

// A prepared program does nothing before its run, its deadline counts from the run, and
// one dropped unrun never runs.
TEST(ProgramRunner, APreparedProgramRunsOnlyWhenItsTurnComes) {
  const std::string dir = freshDir("prepared");
  const std::string ran = dir + "/ran";
  ProgramSpec spec = touch(ran);
  // Shorter than the 2.5 second pause that follows, so a deadline counted from Prepare would have
  // passed before Run is called.
  spec.timeout = std::chrono::seconds(2);
  std::unique_ptr<PreparedRun> prepared = SystemRunner()->Prepare(spec);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(ran)) << "it ran before its turn";
  auto r = prepared->Run(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timedOut) << "the deadline counted from the preparation";
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(fs::exists(ran));

  const std::string dropped = dir + "/dropped";
  // reset destroys the prepared run without running it. The pause after it gives a child started
  // by mistake time to leave its file.
  SystemRunner()->Prepare(touch(dropped)).reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(dropped)) << "a program dropped unrun ran";

  // Prepare still returns an object for a program that does not exist; the failure comes out of
  // Run.
  auto missing = SystemRunner()->Prepare({.program = missingProgram(dir)})->Run(Context::Background());
  ASSERT_FALSE(missing) << "a program that cannot start is an error of its run";
  EXPECT_NE(missing.error().message().find("start "), std::string::npos) << missing.error().message();
}

TEST(ProgramRunner, CancelKills) {
  std::string marker = freshDir("cancel") + "/started";
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Waits for the marker so that the cancel meets a running child; an earlier one could end the
  // run with an error instead. If the marker never appears, the failed check does not stop the
  // thread, so cancel is still called and the run can end.
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(waitForFile(marker));
    cancel(Error());
  });
  ProgramSpec spec = touchThenSleep(marker);
  spec.capture = Capture::Both;
  auto start = SteadyClock::now();
  ProgramResult r = mustRun(ctx, spec);
  // A thread must be joined before it is destroyed, or the process terminates. mustRun does not
  // leave the test on failure, so this line is reached after a failed run too.
  canceller.join();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, kKilledExitCode);
}

// A grandchild that keeps the output pipe open after the child has exited costs the
// drain limit, not its own lifetime.
TEST(ProgramRunner, DrainIsBounded) {
  ProgramSpec spec = orphanHolder();
  spec.capture = Capture::Stdout;
  spec.drainLimit = std::chrono::milliseconds(300);
  auto start = SteadyClock::now();
  ProgramResult r = mustRun(spec);
  // Taken before the grandchild is killed, so it measures the run alone.
  auto took = SteadyClock::now() - start;
  // The output is the grandchild's id. Without it the conversion in killPid would throw, so the
  // test stops here.
  ASSERT_FALSE(r.output.empty());
  killPid(r.output);
  // The lower bound shows that the runner did wait for the open pipe; the upper one shows that it
  // did not wait for the grandchild's sleep to end.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut || r.cancelled);
  // The id line was captured whole, although the pipe never reached its end.
  EXPECT_EQ(r.output.back(), '\n');
}

TEST(ProgramRunner, EnvironmentIsInheritedOrReplaced) {
  // Set in this process, so a child sees it when it inherits the environment and loses it when the
  // environment is replaced.
  setParentEnv("KV_RUNNER_PARENT", "from parent");
  struct Case {
    const char* name;
    // No value means inherit and an empty list means no variables from us, so the two must not be
    // merged: the first prints "from parent", the second "unset".
    std::optional<std::vector<std::string>> env;
    std::string output;
  } cases[] = {
      {"inherited", std::nullopt, "unset\nfrom parent\n"},
      {"replaced", std::vector<std::string>{"KV_RUNNER_PROBE=a b=c"}, "a b=c\nunset\n"},
      {"empty", std::vector<std::string>{}, "unset\nunset\n"},
#ifdef _WIN32
      {"later wins, any case", std::vector<std::string>{"KV_RUNNER_PROBE=first", "kv_runner_probe=second"},
       "second\nunset\n"},
#else
      {"later wins", std::vector<std::string>{"KV_RUNNER_PROBE=first", "KV_RUNNER_PROBE=second"},
       "second\nunset\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSpec spec = envProbe("KV_RUNNER_PROBE", "KV_RUNNER_PARENT");
    spec.env = c.env;
    spec.capture = Capture::Stdout;
    EXPECT_EQ(mustRun(spec).output, c.output);
  }
}

TEST(ProgramRunner, WorkingDirectoryApplies) {
  // The space in the name also checks that the directory is passed on as one piece.
  std::string dir = freshDir("cwd dir");
  ProgramSpec spec = cwdProbe();
  spec.dir = dir;
  spec.capture = Capture::Stdout;
  ProgramResult r = mustRun(spec);
#ifdef _WIN32
  EXPECT_TRUE(winpath::SamePath(r.output, dir)) << r.output << " vs " << dir;
#else
  // The temporary directory may lie behind a symbolic link, which pwd -P resolves, so the expected
  // path is resolved as well.
  EXPECT_EQ(r.output, fs::canonical(dir).string() + "\n");
#endif
}

TEST(ProgramRunner, ArgumentsArriveUnchanged) {
  // Windows hands a child one command line, so arguments must be quoted and split again. The hard
  // cases are backslashes before a quote: in "trailing space \" the last backslash would escape
  // the closing quote unless it is doubled, while backslashes elsewhere must stay as they are.
  std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      "new\nline",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing space \\",
      "\\\\server\\share\\",
      "a\\\\\"b",
      "slashes\\\\\\ then space",
      "C:\\Program Files\\Kestrova\\",
      "reset=",
      "%PATH% ^& | < > !x!",
      "\xc3\xbcnic\xc3\xb8"
      "de \xe2\x9c\x93",
  };
  ProgramSpec spec = echoArgs(args);
  spec.capture = Capture::Stdout;
  // Far more than the list needs, so a difference cannot come from truncation.
  spec.captureCap = 1 << 20;
  EXPECT_EQ(splitNul(mustRun(spec).output), args);
}

// The child gets its three standard handles and nothing else this process holds open
// for inheritance: a pipe's writer kept by us must close when we close our end.
TEST(ProgramRunner, ChildInheritsOnlyItsStandardHandles) {
  std::string marker = freshDir("inherit") + "/started";
#ifdef _WIN32
  // TRUE makes both pipe ends inheritable, so a child started with plain inheritance would receive
  // them.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::UniqueHandle r, w;
  ASSERT_TRUE(CreatePipe(r.put(), w.put(), &sa, 0));
#else
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // deliberately without close-on-exec
#endif
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The run blocks until the child ends, so it goes to another thread while this one examines the
  // pipe with the child still alive.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return mustRun(ctx, touchThenSleep(marker)); });
  ASSERT_TRUE(waitForFile(marker));
#ifdef _WIN32
  w.reset();
  DWORD avail = 0;
  // With no writer left, the call fails with a broken pipe. Had the child inherited the write end,
  // it would succeed and report no data.
  EXPECT_FALSE(PeekNamedPipe(r.get(), nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
#else
  close(p[1]);
  pollfd fd{p[0], POLLIN, 0};
  // A timeout of 0 asks for the state right now. A closed pipe counts as ready, giving 1; a writer
  // held by the child would give 0.
  EXPECT_EQ(poll(&fd, 1, 0), 1);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0);  // end of stream: no writer left
  close(p[0]);
#endif
  // Ends the sleeping child now. The result must read as cancelled, which also shows that the
  // child was still running during the pipe check and had not closed its handles by exiting.
  cancel(Error());
  EXPECT_TRUE(run.get().cancelled);
}

}  // namespace
}  // namespace base
