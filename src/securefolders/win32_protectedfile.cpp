// The protected file read on Windows.
#include <windows.h>

#include <algorithm>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/win32_system.h"
#include "base/winpath.h"
#include "securefolders/protectedfile.h"
#include "syspaths/trusted.h"

namespace securefolders {

// Reads up to limit bytes of a file together with its owner, once the file is judged plain. The
// folder part of the path is checked for reparse points first; then the entry is opened as itself,
// and its attributes, link count, owner and bytes come from that one handle, so a file swapped in
// at the path later can't mix into the result.
base::Result<ProtectedFile> ReadProtectedFile(const std::string& path, size_t limit,
                                              const ProtectedReadRules& rules) {
  auto behindReparse = syspaths::AnyReparseOnPath(base::winpath::Dir(path));
  if (!behindReparse) return behindReparse.error();

  // The link itself is opened, not its target; the writer may rewrite or replace the
  // file while it is read.
  base::win::UniqueFileHandle h(
      CreateFileW(base::utf8::Widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    if (!rules.MissingIsError && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
      ProtectedFile none;
      // With no file to judge, the folder check alone decides NotPlain.
      none.NotPlain = *behindReparse;
      return none;
    }
    return base::Errorf("open %s: %w", path, base::FromSysCode(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::Errorf("stat %s: %w", path, base::LastSysError());
  FileShape shape;
  shape.BehindReparse = *behindReparse;
  shape.Directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  shape.Reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  shape.Links = info.nNumberOfLinks;
  auto plain = PlainFile(path, shape, rules);
  if (!plain) return plain.error();
  ProtectedFile out;
  out.Exists = true;
  if (!*plain) {
    out.NotPlain = true;
    return out;
  }

  auto owner = base::win::FileOwnerSid(h.get(), path);
  if (!owner) return owner.error();
  out.Owner = *owner;

  std::string data(limit, '\0');
  size_t total = 0;
  // ReadFile may return less than asked, so the loop runs on to end of file or limit. A limit of
  // 2.5 MiB is asked for as 1, 1 and 0.5 MiB when each read is filled; a longer file is cut there
  // without an error.
  while (total < limit) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(limit - total, 1 << 20));
    if (!ReadFile(h.get(), data.data() + total, want, &got, nullptr))
      return base::Errorf("read %s: %w", path, base::LastSysError());
    if (got == 0) break;
    total += got;
  }
  data.resize(total);
  out.Data = std::move(data);
  return out;
}

}  // namespace securefolders
