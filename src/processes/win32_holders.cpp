// The Restart Manager scan and the guarded termination of a holder.
#include "processes/win32_holders.h"

#include <algorithm>
#include <memory>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "processes/holders.h"

namespace processes {

namespace {

// A fixed-size UTF-16 field of a record, up to its first NUL.
template <size_t N>
std::string field(const WCHAR (&w)[N]) {
  // The bound N comes from the array's type, so a field filled to the end without a NUL is taken
  // whole and never read past.
  size_t n = 0;
  while (n < N && w[n] != 0) ++n;
  return base::utf8::Narrow(std::wstring_view(w, n));
}

// Asks only for the limited query right, which is enough for the image name. A failure gives an
// empty string, so the holder is still listed, without its path.
std::string imagePathOf(DWORD pid) {
  base::win::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return "";
  auto path = ProcessImagePath(h.get());
  return path ? *path : "";
}

// rstrtmgr.dll from the system directory (never from beside the program), loaded once
// and kept for the life of the process.
base::Result<HMODULE> rstrtmgr() {
  // A function-local static is initialised once even with several threads calling. A failure is
  // kept too: later calls return the same error without trying to load again.
  static const base::Result<HMODULE> module = []() -> base::Result<HMODULE> {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0) return base::LastSysError();
    // When the buffer is too small the call returns the size it needs and leaves no usable path,
    // so this must be checked before dir is read.
    if (n >= MAX_PATH) return base::FromSysCode(ERROR_INSUFFICIENT_BUFFER);
    std::wstring path = std::wstring(dir, n) + L"\\rstrtmgr.dll";
    HMODULE m = LoadLibraryW(path.c_str());
    if (!m) return base::MakePathError("load", base::utf8::Narrow(path), base::LastSysError());
    return m;
  }();
  return module;
}

// Fn is the function type taken by decltype from the platform header's declaration. Naming the
// function there does not call or link it, so the program can start without rstrtmgr.dll.
template <class Fn>
base::Result<Fn*> proc(HMODULE m, const char* name) {
  FARPROC p = GetProcAddress(m, name);
  if (!p) return base::Errorf("%s: %w", name, base::LastSysError());
  return reinterpret_cast<Fn*>(reinterpret_cast<void*>(p));
}

}  // namespace

base::Result<RestartManagerCalls> SystemRestartManager() {
  auto m = rstrtmgr();
  if (!m) return m.error();
  auto start = proc<decltype(RmStartSession)>(*m, "RmStartSession");
  if (!start) return start.error();
  auto reg = proc<decltype(RmRegisterResources)>(*m, "RmRegisterResources");
  if (!reg) return reg.error();
  auto list = proc<decltype(RmGetList)>(*m, "RmGetList");
  if (!list) return list.error();
  auto end = proc<decltype(RmEndSession)>(*m, "RmEndSession");
  if (!end) return end.error();
  return RestartManagerCalls{*start, *reg, *list, *end};
}

base::Result<std::vector<processes::Holder>> restartManagerHoldersWith(host::FileSystem& fs, base::Clock& clock,
                                                                   const std::string& dir,
                                                                   const RestartManagerLookup& lookup) {
  // The lookup comes before the directory walk, so an unavailable library is reported without
  // spending the walk's time.
  auto rm = lookup();
  if (!rm) return base::Errorf("rstrtmgr.dll unavailable: %w", rm.error());

  std::vector<std::wstring> names;
  for (const std::string& f : collectFiles(fs, clock, dir)) {
    // The Restart Manager reads each name up to its first NUL, so a path with one inside would
    // register a different, shorter path.
    if (f.find('\0') == std::string::npos) names.push_back(base::utf8::Widen(f));
  }
  if (names.empty()) return std::vector<processes::Holder>{};
  std::vector<LPCWSTR> files;
  // These pointers look into the strings in names. They are taken only once names is complete,
  // since its growth could move the strings, and names must stay unchanged until the files are
  // registered.
  for (const std::wstring& n : names) files.push_back(n.c_str());

  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (DWORD rc = rm->StartSession(&session, 0, key)) return base::Errorf("RmStartSession: error %d", rc);
  // The session ends on every way out from here.
  auto endSession = [&](DWORD*) { rm->EndSession(session); };
  // The guard is made only after the session has started, so a failed start ends nothing. Its
  // pointer just has to be non-null for the deleter to run; the deleter uses the captured session
  // number.
  std::unique_ptr<DWORD, decltype(endSession)> sessionGuard(&session, endSession);

  if (DWORD rc = rm->RegisterResources(session, static_cast<UINT>(files.size()), files.data(), 0, nullptr, 0,
                                       nullptr)) {
    return base::Errorf("RmRegisterResources: error %d", rc);
  }

  // The list can grow between the size query and the read: a few passes, a little slack.
  UINT needed = 0, count = 0;
  std::vector<RM_PROCESS_INFO> info;
  // The first pass offers no buffer and learns the size. With 3 holders it gets ERROR_MORE_DATA
  // and needed 3, so info becomes 7 records and count 7; the next pass fills them and sets count
  // to 3. With no holders the first pass already succeeds.
  for (int pass = 0; pass < 4; ++pass) {
    DWORD reasons = 0;
    DWORD rc = rm->GetList(session, &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
    if (rc == ERROR_SUCCESS) break;
    if (rc != ERROR_MORE_DATA) return base::Errorf("RmGetList: error %d", rc);
    info.assign(needed + 4, RM_PROCESS_INFO{});
    count = static_cast<UINT>(info.size());
  }

  std::vector<processes::Holder> out;
  const DWORD self = GetCurrentProcessId();
  // count is written by the call, so it is capped by the records really allocated.
  for (size_t i = 0; i < std::min<size_t>(count, info.size()); ++i) {
    const RM_PROCESS_INFO& r = info[i];
    DWORD pid = r.Process.dwProcessId;
    if (pid == 0 || pid == self) continue;
    out.push_back({pid, field(r.strAppName), imagePathOf(pid), field(r.strServiceShortName)});
  }
  return out;
}

base::Result<std::vector<processes::Holder>> RestartManagerHolders(host::FileSystem& fs, base::Clock& clock,
                                                                   const std::string& dir) {
  return restartManagerHoldersWith(fs, clock, dir, SystemRestartManager);
}

base::Error TerminateHolder(const processes::Holder& holder) {
  if (holder.PID == 0 || holder.PID == GetCurrentProcessId()) {
    return base::Errorf("refusing to terminate PID %d", holder.PID);
  }
  enableDebugPrivilege();
  // This one handle serves the image check, the termination and the wait. While it is open the
  // system cannot give the number to another process, so the program checked is the program ended.
  base::win::UniqueHandle h(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, holder.PID));
  if (!h) return base::Errorf("open PID %d: %w", holder.PID, base::LastSysError());
  if (!holder.ImagePath.empty()) {
    auto now = ProcessImagePath(h.get());
    // An image that cannot be read counts as a mismatch, and the process is left running.
    if (!now || !base::EqualFoldRunes(*now, holder.ImagePath)) {
      return base::Errorf("PID %d is no longer %s (PID reuse guard)", holder.PID, holder.ImagePath);
    }
  }
  if (!TerminateProcess(h.get(), 1))
    return base::Errorf("TerminateProcess PID %d: %w", holder.PID, base::LastSysError());
  // TerminateProcess only starts the ending, hence the wait. Its result is not examined: success
  // is returned even if the process is still there after five seconds.
  WaitForSingleObject(h.get(), 5000);
  return base::Error::success();
}

void enableDebugPrivilege() {
  base::win::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) return;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &tp.Privileges[0].Luid)) return;
  // The call can succeed without granting the privilege when the account does not hold it; the
  // effect then shows only in a later OpenProcess. Once enabled, it stays on in this process's
  // token.
  AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof tp, nullptr, nullptr);
}

base::Result<std::string> ProcessImagePath(HANDLE process) {
  WCHAR buf[MAX_PATH];
  // n goes in as the buffer's capacity and comes back as the length without the NUL, so the view
  // below ends exactly at the path.
  DWORD n = MAX_PATH;
  if (!QueryFullProcessImageNameW(process, 0, buf, &n)) return base::LastSysError();
  return base::utf8::Narrow(std::wstring_view(buf, n));
}

}  // namespace processes
