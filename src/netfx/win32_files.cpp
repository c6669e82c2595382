// The Windows bindings of the .NET step's file seams: the locked open of the verified
// redistributable and the free-space probe.
#include <windows.h>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "netfx/download.h"
#include "netfx/ensure.h"

namespace netfx {
namespace {

class WinLockedFile : public LockedFile {
 public:
  WinLockedFile(base::win::UniqueFileHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  base::Result<int64_t> Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h_.get(), &size)) return base::MakePathError("stat", path_, base::LastSysError());
    return static_cast<int64_t>(size.QuadPart);
  }

  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!ReadFile(h_.get(), buf, want, &got, &at)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) return size_t{0};
      return base::MakePathError("read", path_, base::FromSysCode(e));
    }
    return static_cast<size_t>(got);
  }

 private:
  base::win::UniqueFileHandle h_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<LockedFile>> openLocked(const std::string& path) {
  // Read sharing only: while the handle is open nobody can write, replace or delete the
  // file, yet the system can still map it to run it. Backup semantics lets a directory
  // open too, so that it meets the refusal below rather than an access error.
  base::win::UniqueFileHandle h(
      CreateFileW(base::utf8::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return base::MakePathError("open", path, base::LastSysError());
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h.get(), &bi))
    return base::MakePathError("stat", path, base::LastSysError());
  if (bi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Errorf("%q is a reparse point or a directory; refusing to execute it", path);
  }
  return std::unique_ptr<LockedFile>(std::make_unique<WinLockedFile>(std::move(h), path));
}

base::Result<uint64_t> freeSpaceOS(const std::string& folder) {
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(base::utf8::Widen(folder).c_str(), &avail, nullptr, nullptr)) {
    return base::MakePathError("free space", folder, base::LastSysError());
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

}  // namespace netfx
