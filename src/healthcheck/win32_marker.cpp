// The readiness marker read on Windows: the file is opened as itself (a link is never
// followed), judged by its handle, and only then read for its owner and first bytes.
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
#include "healthcheck/marker.h"
#include "syspaths/trusted.h"

namespace healthcheck {

base::Result<MarkerFile> readDaemonReadyMarkerFrom(const std::string& dir) {
  auto behindReparse = syspaths::AnyReparseOnPath(dir);
  if (!behindReparse) return behindReparse.error();
  MarkerFile out;
  out.Reparse = *behindReparse;

  const std::string path = base::winpath::Join(dir, kMarkerName);
  // The link itself is opened, not its target; the service may rewrite or replace the
  // marker while it is read.
  base::win::UniqueFileHandle h(
      CreateFileW(base::utf8::Widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return base::Errorf("open %s: %w", path, base::LastSysError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::Errorf("stat %s: %w", path, base::LastSysError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::Errorf("%s is a directory", path);
  // A second name could be rewritten from a folder that is not protected.
  if (info.nNumberOfLinks != 1)
    return base::Errorf("%s has %d hard links, want 1", path, info.nNumberOfLinks);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) out.Reparse = true;
  if (out.Reparse) return out;

  auto owner = base::win::FileOwnerSid(h.get(), path);
  if (!owner) return owner.error();
  out.Owner = *owner;

  std::string data(kMarkerReadBytes, '\0');
  DWORD total = 0;
  while (total < kMarkerReadBytes) {
    DWORD got = 0;
    if (!ReadFile(h.get(), data.data() + total, static_cast<DWORD>(kMarkerReadBytes) - total, &got,
                  nullptr)) {
      return base::Errorf("read %s: %w", path, base::LastSysError());
    }
    if (got == 0) break;
    total += got;
  }
  data.resize(total);
  out.Content = std::move(data);
  return out;
}

}  // namespace healthcheck
