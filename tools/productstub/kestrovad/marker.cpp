// Writing the readiness marker.
#include "marker.h"

#include <shlobj.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"

namespace productstub {

// Composes the readiness marker and puts it on disk in one piece. The service asks MarkerDir for
// the folder, passes the text of StartedAtNow to MarkerJSON and gives the result to
// WriteFileAtomic. There the first error is kept in err, which skips the steps after it and leads
// to the temporary file being deleted.
std::string MarkerJSON(const std::string& version, uint32_t pid, const std::string& startedAt) {
  // The ordered variant keeps the fields in the order they are added; the plain json type would
  // sort them by name.
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["version"] = version;
  j["pid"] = pid;
  j["startedAt"] = startedAt;
  return j.dump();
}

std::string StartedAtNow(uint32_t pid) {
  // GetSystemTimePreciseAsFileTime is missing on Windows 7; 100 ns ticks suffice,
  // the process number keeps two starts in the same tick apart.
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER ticks;
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  SYSTEMTIME st;
  FileTimeToSystemTime(&ft, &st);
  // FILETIME counts 100 ns ticks, 10000000 to a second. The remainder is the part below a second:
  // 1234567 ticks give 123456700 ns, printed as .123456700.
  uint64_t nanos = (ticks.QuadPart % 10000000ULL) * 100;
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09dZ pid %d", st.wYear, st.wMonth, st.wDay, st.wHour,
                       st.wMinute, st.wSecond, nanos, pid);
}

base::Result<std::string> MarkerDir() {
  base::win::UniqueCoTaskMem<wchar_t> raw;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, raw.put());
  if (FAILED(hr)) return base::Errorf("ProgramData known folder: HRESULT 0x%08x", static_cast<uint32_t>(hr));
  std::string programData = base::utf8::Narrow(raw.get());
  return base::winpath::Join(programData, "Kestrova", "state");
}

namespace {

// Creates a single level, so the parent has to exist already. That is why WriteFileAtomic calls it
// for the parent first and then for dir.
base::Error ensureDir(const std::string& dir) {
  if (CreateDirectoryW(base::utf8::Widen(dir).c_str(), nullptr)) return base::Error::success();
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return base::Error::success();
  return base::MakePathError("mkdir", dir, base::FromSysCode(code));
}

}  // namespace

base::Error WriteFileAtomic(const std::string& dir, const std::string& name, const std::string& content) {
  if (auto err = ensureDir(base::winpath::Dir(dir))) return err;
  if (auto err = ensureDir(dir)) return err;
  std::string final = base::winpath::Join(dir, name);
  // The process number keeps two processes from writing to the same temporary file.
  std::string temp = base::winpath::Join(dir, base::Sprintf("%s.%d.tmp", name, GetCurrentProcessId()));
  std::wstring wtemp = base::utf8::Widen(temp);
  base::win::UniqueFileHandle f(
      CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return base::MakePathError("create", temp, base::LastSysError());
  DWORD wrote = 0;
  // A short write counts as a failure, so a truncated text is not renamed into place.
  bool ok = WriteFile(f.get(), content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr) &&
            wrote == content.size();
  base::Error err = ok ? base::Error::success() : base::MakePathError("write", temp, base::LastSysError());
  // Flushed before the rename, so that the final name does not come to stand for content that has
  // not reached the disk.
  if (!err && !FlushFileBuffers(f.get())) err = base::MakePathError("flush", temp, base::LastSysError());
  f.reset();  // closed before the rename: the file was opened unshared
  // A reader that holds the old marker without delete sharing blocks the replace for
  // the moment of its read; try again a few times before giving up.
  for (int attempt = 0; !err; ++attempt) {
    if (MoveFileExW(wtemp.c_str(), base::utf8::Widen(final).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      break;
    }
    DWORD code = GetLastError();
    // Only the two codes a busy reader can cause are retried. Attempts run from 0 to 20, so there
    // are at most 21 tries with 20 pauses of 100 ms, about two seconds in all.
    if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || attempt == 20) {
      err = base::MakePathError("rename", temp, base::FromSysCode(code));
    } else {
      Sleep(100);
    }
  }
  if (err) DeleteFileW(wtemp.c_str());
  return err;
}

}  // namespace productstub
