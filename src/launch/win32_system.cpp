// The launch's system calls on Windows: the process snapshot and queries, the user's
// explorer token and the start of the app with it.
#include <windows.h>
// After windows.h, whose types they use.
#include <tlhelp32.h>

#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "floorgate/floorgate.h"
#include "processes/win32_holders.h"
#include "launch/launch.h"
#include "syspaths/knownfolders.h"

namespace launch {

namespace {

// The start-up record goes to another process's creation as it is: its size field set,
// every other field zero.
static_assert(sizeof(STARTUPINFOW) == 104, "x86-64 start-up record");

using base::utf8::Narrow;
using base::utf8::Widen;
using base::win::UniqueHandle;

base::WallTime wallTime(const FILETIME& ft) {
  // FILETIME counts 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 11644473600 s times 10,000,000 ticks gives the constant. A tick count of 116444736010000000
  // leaves 10,000,000, one second after the Unix epoch. The signed type keeps times before 1970
  // negative instead of wrapping round.
  int64_t sinceUnix = static_cast<int64_t>(ticks) - 116444736000000000LL;
  auto d = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(sinceUnix);
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(d));
}

// Owns the duplicated handle. get() lends it to WinSystem::StartWithToken and leaves the ownership
// here.
class WinToken : public Token {
 public:
  explicit WinToken(UniqueHandle h) : h_(std::move(h)) {}
  HANDLE get() const { return h_.get(); }

 private:
  UniqueHandle h_;
};

class WinProcessToken : public ProcessToken {
 public:
  explicit WinProcessToken(UniqueHandle h) : h_(std::move(h)) {}
  base::Result<std::unique_ptr<Token>> Duplicate() override {
    UniqueHandle dup;
    // CreateProcessWithTokenW needs a token handle with TOKEN_ASSIGN_PRIMARY, which the source
    // handle from OpenToken was not opened with; the copy gets it through TOKEN_ALL_ACCESS. The
    // copy is a token of its own and stays usable after the source handle is closed.
    if (!DuplicateTokenEx(h_.get(), TOKEN_ALL_ACCESS, nullptr, SecurityIdentification, TokenPrimary,
                          dup.put())) {
      return base::LastSysError();
    }
    return std::unique_ptr<Token>(std::make_unique<WinToken>(std::move(dup)));
  }

 private:
  UniqueHandle h_;
};

class WinProcess : public Process {
 public:
  explicit WinProcess(UniqueHandle h) : h_(std::move(h)) {}

  base::Result<std::string> ImagePath() override { return processes::ProcessImagePath(h_.get()); }

  base::Result<base::WallTime> CreationTime() override {
    // GetProcessTimes requires all four pointers, although only the creation time is used.
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h_.get(), &created, &exited, &kernel, &user)) return base::LastSysError();
    return wallTime(created);
  }

  bool Elevated() override {
    UniqueHandle token;
    if (!OpenProcessToken(h_.get(), TOKEN_QUERY, token.put())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
    return elevation.TokenIsElevated != 0;
  }

  base::Result<std::unique_ptr<ProcessToken>> OpenToken() override {
    UniqueHandle token;
    // TOKEN_DUPLICATE is the right that Duplicate needs later; without it DuplicateTokenEx fails
    // with access denied.
    if (!OpenProcessToken(h_.get(), TOKEN_DUPLICATE | TOKEN_QUERY, token.put())) return base::LastSysError();
    return std::unique_ptr<ProcessToken>(std::make_unique<WinProcessToken>(std::move(token)));
  }

 private:
  UniqueHandle h_;
};

// Holds the started process's handle for the wait. Closing the handle does not end the process.
class WinStarted : public StartedProcess {
 public:
  explicit WinStarted(UniqueHandle h) : h_(std::move(h)) {}
  // Blocks without a time limit for as long as the process runs, so it belongs on a thread that
  // nobody waits for.
  void Wait() override { WaitForSingleObject(h_.get(), INFINITE); }

 private:
  UniqueHandle h_;
};

class WinSystem : public System {
 public:
  base::Error Stat(const std::string& path) override {
    // Any existing path passes, a directory included, as only the presence of attributes is
    // tested.
    if (GetFileAttributesW(Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) return base::LastSysError();
    return base::Error::success();
  }

  // RtlGetVersion: the true release, where GetVersionEx is shimmed to the releases the
  // manifest names.
  uint32_t OSMajorVersion() override { return floorgate::ReadOSVersion().Major; }

  base::Result<std::string> WindowsDir() override { return syspaths::WindowsDir(); }

  ProcessList Processes() override {
    ProcessList list;
    // CreateToolhelp32Snapshot reports failure as INVALID_HANDLE_VALUE and not as null, hence the
    // file handle owner here and the plain one in Open, where OpenProcess returns null.
    base::win::UniqueFileHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) {
      list.failedAt = WalkStep::Snapshot;
      list.err = base::LastSysError();
      return list;
    }
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the size is set beforehand.
    e.dwSize = sizeof e;
    if (!Process32FirstW(snap.get(), &e)) {
      list.failedAt = WalkStep::First;
      list.err = base::LastSysError();
      return list;
    }
    for (;;) {
      // The record already holds an entry when the loop begins, so it is stored before the next
      // one is fetched. With three processes the third Process32NextW call fails with
      // ERROR_NO_MORE_FILES, and three entries are returned without an error.
      list.entries.push_back(ProcessEntry{e.th32ProcessID, Narrow(e.szExeFile)});
      if (Process32NextW(snap.get(), &e)) continue;
      DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES) {
        list.failedAt = WalkStep::Next;
        list.err = base::FromSysCode(code);
      }
      return list;
    }
  }

  base::Result<uint32_t> SessionOf(uint32_t pid) override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return base::LastSysError();
    return static_cast<uint32_t>(session);
  }

  uint32_t CurrentPID() override { return GetCurrentProcessId(); }

  base::Result<std::unique_ptr<Process>> Open(uint32_t pid) override {
    // The limited right is enough for the image path, the times and opening the token, and Windows
    // grants it for more processes than the full query right.
    UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return base::LastSysError();
    return std::unique_ptr<Process>(std::make_unique<WinProcess>(std::move(h)));
  }

  base::Result<std::unique_ptr<StartedProcess>> Start(const std::string& exe, const std::string& arg,
                                                      const std::string& dir) override {
    std::wstring wexe = Widen(exe), wdir = Widen(dir);
    // Both words are quoted so that blanks don't split them: "C:\Windows\explorer.exe" "C:\Program
    // Files\App\app.exe". CreateProcessW may write into the command line, so it gets the string's
    // own buffer through data() and not a constant.
    std::wstring cmd = L"\"" + wexe + L"\" \"" + Widen(arg) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, wdir.c_str(), &si,
                        &pi)) {
      return base::LastSysError();
    }
    // The thread handle is not needed and closes on return, while the process handle passes to
    // WinStarted for the later wait.
    UniqueHandle thread(pi.hThread);
    return std::unique_ptr<StartedProcess>(std::make_unique<WinStarted>(UniqueHandle(pi.hProcess)));
  }

  base::Result<uint32_t> StartWithToken(Token& token, const std::string& app, const std::string& commandLine,
                                        const std::string& dir) override {
    std::wstring wapp = Widen(app), wcmd = Widen(commandLine), wdir = Widen(dir);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The cast relies on the token coming from WinProcessToken::Duplicate, which makes WinToken
    // objects. The call requires SeImpersonatePrivilege, which an elevated administrator normally
    // holds.
    if (!CreateProcessWithTokenW(static_cast<WinToken&>(token).get(), 0, wapp.c_str(), wcmd.data(), 0,
                                 nullptr, wdir.c_str(), &si, &pi)) {
      return base::LastSysError();
    }
    // Taking both handles closes them on return; the new process keeps running, and the caller
    // gets only its PID.
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    return static_cast<uint32_t>(pi.dwProcessId);
  }
};

}  // namespace

System& SystemCalls() {
  // Created on the first call and kept until the program ends, so the reference that Deps stores
  // stays valid. It has no fields, so launches share no state through it.
  static WinSystem sys;
  return sys;
}

}  // namespace launch
