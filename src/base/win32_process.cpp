// The Windows program runner: CreateProcessW with a hidden console and a quoted command
// line, only the child's standard handles inherited, the child in a job object so that a
// deadline ends its whole tree and so does the end of this process, and one overlapped
// read loop that waits on the process, the context and the output pipe at once.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/fmt.h"
#include "base/log.h"
#include "base/process.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;
using win::UniqueFileHandle;
using win::UniqueHandle;

// The exit code TerminateJobObject / TerminateProcess give a killed tree.
constexpr UINT kKilledExitCode = 1;

// Appends one argument so that the C runtime's parser gives it back unchanged: quoted
// when it is empty or holds blanks or quotes; backslashes doubled only where they come
// before a quote (an escaped one inside, the closing one at the end).
void appendArg(std::wstring& cmd, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    cmd += c;
    slashes = 0;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

// The program name is always quoted (a path may hold spaces and never holds a quote);
// the runtime reads the first word up to the closing quote without escapes.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = L"\"" + utf8::Widen(program) + L"\"";
  for (const std::string& a : args) {
    cmd += L' ';
    appendArg(cmd, utf8::Widen(a));
  }
  return cmd;
}

std::wstring_view envName(std::wstring_view entry) {
  // "=C:=C:\dir" entries name hidden per-drive directories: the name starts after the
  // first character.
  size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

int compareNames(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) -
         CSTR_EQUAL;
}

// The environment block CreateProcessW wants: one entry per name (the last given wins,
// names compare without case), sorted by name without case, NUL after each entry and one
// more at the end.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) entries.push_back(utf8::Widen(e));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compareNames(envName(a), envName(b)) < 0;
  });
  std::wstring block;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && compareNames(envName(entries[i]), envName(entries[i + 1])) == 0) continue;
    block += entries[i];
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A pipe name nobody else holds: our process id, a counter and the time.
std::wstring pipeName() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return utf8::Widen(Sprintf("\\\\.\\pipe\\kestrova-run-%d-%d-%x",
                             static_cast<uint64_t>(GetCurrentProcessId()), counter.fetch_add(1),
                             static_cast<uint64_t>(t.QuadPart)));
}

// The output pipe: our end overlapped (so one wait covers it, the process and the
// context, and a drain can be abandoned), the child's end an ordinary synchronous handle.
Error createPipe(UniqueFileHandle& ours, UniqueFileHandle& theirs) {
  for (int attempt = 0;; ++attempt) {
    std::wstring name = pipeName();
    ours.reset(CreateNamedPipeW(name.c_str(),
                                PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                1, 0, 64 * 1024, 0, nullptr));
    if (!ours) {
      DWORD err = GetLastError();
      if ((err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) && attempt < 3) continue;
      return Errorf("create output pipe: %w", FromSysCode(err));
    }
    theirs.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!theirs) return Errorf("open output pipe: %w", LastSysError());
    return Error::success();
  }
}

// One overlapped read at a time on our end of the output pipe.
class PipeReader {
 public:
  PipeReader(ProgramResult& res, size_t cap) : res_(res), cap_(cap), buf_(new char[kBufSize]) {
    ov_.hEvent = event_.get();
  }
  ~PipeReader() { close(); }

  // Takes ownership of the pipe and starts reading it.
  void start(UniqueFileHandle pipe) {
    pipe_ = std::move(pipe);
    pump();
  }
  bool open() const { return static_cast<bool>(pipe_); }
  HANDLE event() const { return event_.get(); }

  // Takes a completed read (the event is set) and starts the next.
  void completed() {
    pending_ = false;
    finish();
    pump();
  }

  void close() {
    if (!pipe_) return;
    if (pending_) {
      // The buffer belongs to the read until the cancel has completed.
      CancelIoEx(pipe_.get(), &ov_);
      DWORD n = 0;
      GetOverlappedResult(pipe_.get(), &ov_, &n, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  static constexpr DWORD kBufSize = 64 * 1024;

  // Starts reads until one is pending or the stream has ended.
  void pump() {
    while (pipe_ && !pending_) {
      if (ReadFile(pipe_.get(), buf_.get(), kBufSize, nullptr, &ov_)) {
        finish();
      } else if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        close();  // ERROR_BROKEN_PIPE: every writer has closed its end
      }
    }
  }

  void finish() {
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_.get(), &ov_, &n, FALSE)) {
      close();
      return;
    }
    detail::KeepOutput(res_, cap_, buf_.get(), n);
  }

  ProgramResult& res_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  UniqueFileHandle pipe_;
  UniqueHandle event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov_{};
  bool pending_ = false;
};

DWORD waitMs(SteadyClock::duration left) {
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Whether children may be started outside the job this process sits in, so that they
// can go into a job of their own where jobs do not nest (Windows 7).
bool mayBreakAway() {
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) {
    return false;
  }
  return info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK;
}

// The child's job: its whole tree can be ended at once, and unless outlive, the tree
// ends when the last handle to the job closes, which at the latest is when this process
// ends, however it ends. Breakaway stays allowed for descendants that need jobs of their
// own (Windows 7 has no nested jobs).
Error assignJob(UniqueHandle& job, HANDLE process, bool outlive) {
  job.reset(CreateJobObjectW(nullptr, nullptr));
  if (!job) return LastSysError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_BREAKAWAY_OK | (outlive ? 0 : JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info) ||
      !AssignProcessToJobObject(job.get(), process)) {
    Error err = LastSysError();
    job.reset();
    return err;
  }
  return Error::success();
}

bool jobHasProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    return true;  // unknown: keep the job
  }
  return info.ActiveProcesses > 0;
}

// Handles are made inheritable only while this is held, so that a start on another
// thread cannot pick up a pipe that belongs to another child when the handle list is
// not available.
std::mutex gStartMu;

// A child created suspended in its job, its output pipe and the event a context's end
// sets; Run resumes it and waits. A child never run is ended unrun.
class win32Prepared final : public PreparedRun {
 public:
  explicit win32Prepared(ProgramSpec spec) : spec_(std::move(spec)) {}
  ~win32Prepared() override {
    if (process_ && !ran_) {
      if (!job_ || !TerminateJobObject(job_.get(), kKilledExitCode))
        TerminateProcess(process_.get(), kKilledExitCode);
    }
  }

  // Creates the process suspended; a failure is kept for Run to report.
  void create();
  Result<ProgramResult> Run(const Context& ctx) override;

 private:
  Error fail(Error err) const { return Errorf("start %s: %w", spec_.program, err); }

  ProgramSpec spec_;
  Error createErr_;
  bool ran_ = false;
  UniqueFileHandle pipeR_;
  // The event the context's callback sets. Shared with the callback, which may run
  // after Run has returned.
  std::shared_ptr<UniqueHandle> done_;
  UniqueHandle process_;
  UniqueHandle thread_;
  UniqueHandle job_;
};

void win32Prepared::create() {
  const ProgramSpec& spec = spec_;
  if (!winpath::IsAbs(spec.program)) {
    createErr_ = ErrNotAbsolute(spec.program);
    return;
  }
  bool capOut = spec.capture == Capture::Stdout || spec.capture == Capture::Both;
  bool capErr = spec.capture == Capture::Stderr || spec.capture == Capture::Both;
  UniqueFileHandle pipeR, pipeW;
  if (capOut || capErr) {
    if (Error err = createPipe(pipeR, pipeW)) {
      createErr_ = fail(err);
      return;
    }
  }
  UniqueFileHandle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  UniqueFileHandle nulOut;
  if (!capOut || !capErr) {
    nulOut.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  }
  if (!nulIn || ((!capOut || !capErr) && !nulOut)) {
    createErr_ = fail(Errorf("open NUL: %w", LastSysError()));
    return;
  }
  auto done = std::make_shared<UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*done) {
    createErr_ = fail(Errorf("create event: %w", LastSysError()));
    return;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = capOut ? pipeW.get() : nulOut.get();
  si.StartupInfo.hStdError = capErr ? pipeW.get() : nulOut.get();
  std::vector<HANDLE> inherit = {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput};
  if (si.StartupInfo.hStdError != si.StartupInfo.hStdOutput) inherit.push_back(si.StartupInfo.hStdError);

  // Only the three standard handles are inherited, even if other code in this process
  // has inheritable handles open.
  std::vector<char> attrBuf;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  attrBuf.resize(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  if (haveList && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                             inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    haveList = false;
  }
  if (haveList) si.lpAttributeList = attrs;

  std::wstring app = utf8::Widen(spec.program);
  std::wstring cmd = commandLine(spec.program, spec.args);
  std::wstring envBlock;
  if (spec.env) envBlock = environmentBlock(*spec.env);
  std::wstring dir = utf8::Widen(spec.dir);
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (haveList) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (mayBreakAway()) flags |= CREATE_BREAKAWAY_FROM_JOB;

  PROCESS_INFORMATION pi{};
  BOOL ok;
  DWORD startErr = 0;
  {
    std::lock_guard<std::mutex> lk(gStartMu);
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                        spec.env ? envBlock.data() : nullptr, spec.dir.empty() ? nullptr : dir.c_str(),
                        &si.StartupInfo, &pi);
    if (!ok) startErr = GetLastError();
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  if (haveList) DeleteProcThreadAttributeList(attrs);
  pipeW.reset();
  nulIn.reset();
  nulOut.reset();
  if (!ok) {
    createErr_ = fail(FromSysCode(startErr));
    return;
  }
  process_.reset(pi.hProcess);
  thread_.reset(pi.hThread);
  pipeR_ = std::move(pipeR);
  done_ = std::move(done);

  // When this process sits in a job that the child could not leave and that does not
  // nest, the assignment fails: the child then runs alone, a kill ends it alone, and it
  // does not end with us.
  if (Error err = assignJob(job_, process_.get(), spec.outlive)) {
    ProcessLog().Printf(
        "program runner: %s runs without a job of its own (%v): it does not end when Setup ends",
        spec.program, err);
  }
}

Result<ProgramResult> win32Prepared::Run(const Context& ctx) {
  const ProgramSpec& spec = spec_;
  if (ran_) return fail(New("the prepared run has already run"));
  if (createErr_) return createErr_;
  if (ctx.Done()) return fail(ctx.Err());
  ran_ = true;
  UniqueHandle process = std::move(process_);
  UniqueHandle job = std::move(job_);
  if (ResumeThread(thread_.get()) == static_cast<DWORD>(-1)) {
    Error err = LastSysError();
    TerminateProcess(process.get(), kKilledExitCode);
    return fail(Errorf("resume: %w", err));
  }
  thread_.reset();

  ProgramResult res;
  res.started = true;
  PipeReader reader(res, spec.captureCap);
  if (pipeR_) reader.start(std::move(pipeR_));
  auto done = done_;
  uint64_t cb = ctx.OnDone([done] { SetEvent(done->get()); });

  bool hasDeadline = spec.timeout > Duration::zero();
  auto deadline = SteadyClock::now() + spec.timeout;
  bool killed = false;
  auto killTree = [&] {
    if (!job || !TerminateJobObject(job.get(), kKilledExitCode))
      TerminateProcess(process.get(), kKilledExitCode);
    killed = true;
  };

  for (bool exited = false; !exited;) {
    if (!killed && detail::KillDue(ctx, hasDeadline, deadline, res)) killTree();
    HANDLE waits[3] = {process.get()};
    DWORD count = 1, readAt = MAXDWORD;
    if (!killed) waits[count++] = done->get();
    if (reader.open()) {
      readAt = count;
      waits[count++] = reader.event();
    }
    DWORD timeout = !killed && hasDeadline ? waitMs(deadline - SteadyClock::now()) : INFINITE;
    DWORD w = WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (w == WAIT_OBJECT_0) {
      exited = true;
    } else if (w == WAIT_OBJECT_0 + readAt) {
      reader.completed();
    } else if (w == WAIT_FAILED) {
      WaitForSingleObject(process.get(), INFINITE);
      exited = true;
    }
  }

  // Whatever still holds the pipe (a descendant that inherited it) gets drainLimit to let go.
  auto drainEnd = SteadyClock::now() + spec.drainLimit;
  while (reader.open() &&
         WaitForSingleObject(reader.event(), waitMs(drainEnd - SteadyClock::now())) == WAIT_OBJECT_0) {
    reader.completed();
  }
  reader.close();
  ctx.RemoveCallback(cb);

  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code)) res.exitCode = static_cast<int>(code);
  // What the child left running stays tied to this process: the handle is left open
  // on purpose, and the system's close of it when this process ends ends them.
  if (job && !spec.outlive && jobHasProcesses(job.get())) static_cast<void>(job.release());
  return res;
}

class Win32Runner : public ProgramRunner {
 public:
  Result<ProgramResult> Run(const Context& ctx, const ProgramSpec& spec) override {
    if (!winpath::IsAbs(spec.program)) return ErrNotAbsolute(spec.program);
    if (ctx.Done()) return Errorf("start %s: %w", spec.program, ctx.Err());
    return Prepare(spec)->Run(ctx);
  }
  std::unique_ptr<PreparedRun> Prepare(const ProgramSpec& spec) override {
    auto p = std::make_unique<win32Prepared>(spec);
    p->create();
    return p;
  }
};

}  // namespace

std::shared_ptr<ProgramRunner> SystemRunner() {
  static auto runner = std::make_shared<Win32Runner>();
  return runner;
}

}  // namespace base
