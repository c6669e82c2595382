// The Linux program runner: posix_spawn into a process group of its own, one pipe for the
// captured streams, a waiter thread that reports the exit, SIGKILL to the group on deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fmt.h"
#include "base/process.h"
#include "base/syserr.h"

extern char** environ;

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Wakes the read loop. Shared with the context callback and the waiter thread, either of
// which may still hold it after Run has returned.
struct Wake {
  int r = -1;
  int w = -1;
  std::atomic<bool> exited{false};
  ~Wake() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void signal() {
    char c = 1;
    // Non-blocking: a full pipe already holds a pending wake-up.
    [[maybe_unused]] ssize_t n = ::write(w, &c, 1);
  }
  void clear() {
    char buf[64];
    while (::read(r, buf, sizeof buf) > 0) {
    }
  }
};

// Reads what the pipe holds now; closes it at end of stream.
void readSome(Fd& pipe, ProgramResult& res, size_t cap) {
  char buf[64 * 1024];
  ssize_t n = ::read(pipe.get(), buf, sizeof buf);
  if (n > 0) {
    detail::KeepOutput(res, cap, buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    pipe.reset();
  }
}

int pollMs(SteadyClock::duration left) {
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(ms);
}

// Later entries win, as a shell's assignments would; the first position of a name is kept.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    std::string name = e.substr(0, e.find('='));
    bool replaced = false;
    for (std::string& o : out) {
      if (o.compare(0, name.size() + 1, name + "=") == 0 || o == name) {
        o = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(e);
  }
  return out;
}

class PosixRunner : public ProgramRunner {
 public:
  Result<ProgramResult> Run(const Context& ctx, const ProgramSpec& spec) override;
};

Result<ProgramResult> PosixRunner::Run(const Context& ctx, const ProgramSpec& spec) {
  if (spec.program.empty() || spec.program[0] != '/') return ErrNotAbsolute(spec.program);
  auto fail = [&](Error err) { return Errorf("start %s: %w", spec.program, err); };
  if (ctx.Done()) return fail(ctx.Err());

  auto wake = std::make_shared<Wake>();
  int wp[2];
  if (::pipe2(wp, O_CLOEXEC | O_NONBLOCK) != 0) return fail(LastSysError());
  wake->r = wp[0];
  wake->w = wp[1];

  // Our ends are close-on-exec, so no other child started meanwhile inherits them.
  Fd outR, outW;
  bool capOut = spec.capture == Capture::Stdout || spec.capture == Capture::Both;
  bool capErr = spec.capture == Capture::Stderr || spec.capture == Capture::Both;
  if (capOut || capErr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(LastSysError());
    outR.reset(p[0]);
    outW.reset(p[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capOut) {
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (capErr) {
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  // Descriptors someone else in this process opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Own process group, so that a kill reaches every descendant; default signal handling
  // and an empty mask, whatever this process ignores or blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (spec.env) {
    envCopy = dedupEnv(*spec.env);
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.reset();
  if (rc != 0) return fail(FromSysCode(static_cast<uint32_t>(rc)));

  ProgramResult res;
  res.started = true;

  // The waiter leaves the child unreaped (WNOWAIT) so that its process group cannot be
  // reused before we are done killing; Run reaps it at the end.
  std::thread waiter([wake, pid] {
    siginfo_t si;
    while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    wake->exited = true;
    wake->signal();
  });
  uint64_t cb = ctx.OnDone([wake] { wake->signal(); });

  bool hasDeadline = spec.timeout > Duration::zero();
  auto deadline = SteadyClock::now() + spec.timeout;
  bool killed = false;
  auto killTree = [&] {
    ::kill(-pid, SIGKILL);
    killed = true;
  };

  while (!wake->exited) {
    if (!killed && detail::KillDue(ctx, hasDeadline, deadline, res)) killTree();
    pollfd fds[2] = {{wake->r, POLLIN, 0}, {outR.get(), POLLIN, 0}};
    int timeout = !killed && hasDeadline ? pollMs(deadline - SteadyClock::now()) : -1;
    int n = ::poll(fds, outR ? 2 : 1, timeout);
    if (n <= 0) continue;
    if (fds[0].revents) wake->clear();
    if (outR && fds[1].revents) readSome(outR, res, spec.captureCap);
  }

  // Whatever still holds the pipe (a descendant that inherited it) gets drainLimit to let go.
  auto drainEnd = SteadyClock::now() + spec.drainLimit;
  while (outR) {
    pollfd fd{outR.get(), POLLIN, 0};
    int n = ::poll(&fd, 1, pollMs(drainEnd - SteadyClock::now()));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
    if (n > 0) readSome(outR, res, spec.captureCap);
  }
  outR.reset();

  ctx.RemoveCallback(cb);
  waiter.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exitCode = 128 + WTERMSIG(status);
  }
  return res;
}

}  // namespace

std::shared_ptr<ProgramRunner> SystemRunner() {
  static auto runner = std::make_shared<PosixRunner>();
  return runner;
}

}  // namespace base
