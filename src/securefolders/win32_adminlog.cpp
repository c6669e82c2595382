// Log rotation on Windows, decided on the files themselves: each is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT, never following a link), judged by the opened handle's
// attributes, and deleted or renamed through that same handle, so a link put at either
// name, or swapped in after a look at the path, is refused and its target is never
// moved into the log folder or deleted.
#include <windows.h>

#include <cstring>
#include <vector>

#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "securefolders/adminlog.h"

namespace securefolders {

namespace {

using base::win::UniqueFileHandle;

// Opens the entry at path itself, for deleting or renaming it, and refuses anything
// but a plain file by the handle's attributes. A missing entry leaves f closed.
base::Error openPlainFile(const std::string& path, UniqueFileHandle& f) {
  std::wstring w = base::utf8::Widen(path);
  f.reset(CreateFileW(w.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::Error::success();
    return base::MakePathError("open", path, base::FromSysCode(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.get(), &info))
    return base::MakePathError("stat", path, base::LastSysError());
  if (info.dwFileAttributes &
      (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return notRegularFile(path);
  }
  return base::Error::success();
}

}  // namespace

base::Error rotateLog(host::FileSystem&, const std::string& path, const std::string& older) {
  UniqueFileHandle log, old;
  if (auto err = openPlainFile(path, log)) return err;
  if (!log) return base::Error::success();
  if (auto err = openPlainFile(older, old)) return err;
  if (old) {
    // The older generation is dropped whatever happens; it goes when its handle closes.
    FILE_DISPOSITION_INFO del{TRUE};
    SetFileInformationByHandle(old.get(), FileDispositionInfo, &del, sizeof del);
    old.reset();
  }
  // The new name as the system's own path form, which the rename takes.
  std::wstring to = L"\\??\\" + base::utf8::Widen(older);
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* ren = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  ren->ReplaceIfExists = TRUE;
  ren->RootDirectory = nullptr;
  ren->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(ren->FileName, to.data(), ren->FileNameLength);
  if (!SetFileInformationByHandle(log.get(), FileRenameInfo, ren, static_cast<DWORD>(buf.size()))) {
    return base::MakePathError("rename", path, base::LastSysError());
  }
  return base::Error::success();
}

}  // namespace securefolders
