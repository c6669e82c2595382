// The production bindings: directory listing, the delayed delete, directory
// identities, and the entry points the installer and the uninstaller call.
#include <windows.h>

#include "applylock/lockfile.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "deferdel/acl.h"
#include "deferdel/remove.h"
#include "syspaths/knownfolders.h"

namespace deferdel {

// The listing is all or nothing: an error part way discards the entries gathered so far, so a
// caller never takes half a directory for the whole. A directory holding only "." and ".." gives
// an empty list, not an error.
base::Result<std::vector<Entry>> OSReadDir(const std::string& dir) {
  // Trailing separators go first so that the pattern has exactly one: "C:\App\" becomes
  // "C:\App\*", and "C:\" becomes "C:\*".
  std::string d = dir;
  while (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.pop_back();
  std::wstring pattern = base::utf8::Widen(base::winpath::Extended(d + "\\*"));
  WIN32_FIND_DATAW fd{};
  base::win::UniqueFindHandle h(FindFirstFileW(pattern.c_str(), &fd));
  if (!h) return base::Errorf("list %s: %w", dir, base::LastSysError());
  std::vector<Entry> out;
  for (;;) {
    std::wstring_view name(fd.cFileName);
    if (name != L"." && name != L"..") {
      // Both flags describe the entry itself, not what it points to. A junction therefore arrives
      // with Dir and Reparse both set, and a walker has to test Reparse before descending.
      out.push_back({base::utf8::Narrow(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                     (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    }
    if (!FindNextFileW(h.get(), &fd)) {
      DWORD code = GetLastError();
      // Running out of entries is the normal end; any other code means that the list is
      // incomplete.
      if (code == ERROR_NO_MORE_FILES) return out;
      return base::Errorf("list %s: %w", dir, base::FromSysCode(code));
    }
  }
}

// Success means only that the request is recorded: the path stays on disk until the restart. A
// directory can go then only if it is empty, so its contents must be queued before it.
base::Error ScheduleDeleteOnReboot(const std::string& path) {
  // A zero character would cut the path short: another file would be queued.
  if (path.find('\0') != std::string::npos) {
    return base::Errorf("scheduleDeleteOnReboot: encode path %q: %w", path, base::New("invalid argument"));
  }
  // The prefixed form: "CON" or a name ending in a dot would otherwise queue another
  // entry than the one listed.
  if (!MoveFileExW(base::utf8::Widen(base::winpath::Extended(path)).c_str(), nullptr,
                   MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return base::Errorf("scheduleDeleteOnReboot %q: MoveFileExW failed: %w", path, base::LastSysError());
  }
  return base::Error::success();
}

// Two paths name the same directory when their ID texts match. A missing path is an answer too,
// the default DirID, while any other failure to open or query is an error, so "gone" and "cannot
// tell" stay apart.
base::Result<DirID> DirIdentity(const std::string& path) {
  // Backup semantics are what allow a directory to be opened at all. With the reparse flag, a
  // junction put in the directory's place yields its own ID, not its target's.
  base::win::UniqueFileHandle h(
      CreateFileW(base::utf8::Widen(base::winpath::Extended(path)).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return DirID{};
    return base::Errorf("open %s for its file ID: %w", path, base::FromSysCode(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return base::Errorf("file ID of %s: %w", path, base::LastSysError());
  }
  // Fixed widths keep the parts from running together: volume 0x1a2b, high 1 and low 0x2c give
  // "00001a2b:000000010000002c".
  return DirID{
      base::Sprintf("%08x:%08x%08x", info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow),
      true};
}

bool InstallSuperseded(host::FileSystem& fs, const std::string& installDir, const ServiceProbe& probe,
                       const base::LogFunc& log) {
  return installSupersededWith(installDir, probe, applylock::TryLockFile, fs, log);
}

base::Error ScheduleTreeDeleteOnReboot(const std::string& path, const base::LogFunc& log) {
  return scheduleTreeDeleteOnRebootWith([] { return syspaths::InstallDir(syspaths::KnownProgramFiles); },
                                        path, TreeOps{OSReadDir, UserWritable, ScheduleDeleteOnReboot}, log);
}

void RemoveInstallDir(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, const std::string& installDir,
                      const ServiceProbe& probe, const base::LogFunc& log) {
  // The closures hold fs by shared pointer and the directory, probe and log by value; the clock is
  // a bare pointer and must outlive the removal.
  TreeEnv env;
  env.removeAll = [fs](const std::string& p) { return fs->RemoveAll(p); };
  env.clock = &clock;
  // Passed as a call so that the question is answered when the removal asks it, not with a result
  // fixed here.
  env.superseded = [fs, installDir, probe, log] { return InstallSuperseded(*fs, installDir, probe, log); };
  env.clearStale = [installDir, log] {
    return PurgeForSetup(ReadPendingDeletes, WritePendingDeletes, installDir, log);
  };
  env.identity = DirIdentity;
  env.selfExe = syspaths::SelfExecutable;
  // The same three bindings as in ScheduleTreeDeleteOnReboot, so a tree queued from here meets the
  // same listing and ownership checks.
  env.readDir = OSReadDir;
  env.userWritable = UserWritable;
  env.schedule = ScheduleDeleteOnReboot;
  env.max = kMaxScheduled;
  env.treeLogf = log;
  env.logf = log;
  RemoveInstallDirWith(*fs, installDir, env);
}

}  // namespace deferdel
