// The observation of a file in the state folder on Windows: opened as itself (never
// through a link), judged by its handle's attributes and link count, and only then
// read for its owner and first bytes.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/win32_system.h"
#include "base/winpath.h"
#include "freshness/seqenv.h"
#include "syspaths/trusted.h"

namespace freshness {

namespace {

// One byte beyond the file's cap, so an oversized file is recognisable as such.
inline constexpr DWORD kObserveBytes = 4097;

}  // namespace

base::Result<freshness::FileObservation> ObserveSeqFile(const std::string& path) {
  auto behindReparse = syspaths::AnyReparseOnPath(base::winpath::Dir(path));
  if (!behindReparse) return behindReparse.error();

  base::win::UniqueFileHandle h(
      CreateFileW(base::utf8::Widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      freshness::FileObservation none;
      none.NotPlain = *behindReparse;
      return none;
    }
    return base::Errorf("open %s: %w", path, base::FromSysCode(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::Errorf("stat %s: %w", path, base::LastSysError());
  freshness::FileObservation obs;
  obs.Exists = true;
  // A second link could be changed through a path outside the protected folder.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      info.nNumberOfLinks != 1 || *behindReparse) {
    obs.NotPlain = true;
    return obs;
  }

  auto owner = base::win::FileOwnerSid(h.get(), path);
  if (!owner) return owner.error();
  obs.Owner = *owner;

  std::string data(kObserveBytes, '\0');
  DWORD total = 0;
  while (total < kObserveBytes) {
    DWORD got = 0;
    if (!ReadFile(h.get(), data.data() + total, kObserveBytes - total, &got, nullptr)) {
      return base::Errorf("read %s: %w", path, base::LastSysError());
    }
    if (got == 0) break;
    total += got;
  }
  data.resize(total);
  obs.Data = std::move(data);
  return obs;
}

}  // namespace freshness
