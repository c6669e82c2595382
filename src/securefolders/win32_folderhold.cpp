// A folder held open as itself with read sharing only.
#include <windows.h>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "securefolders/folderhold.h"

namespace securefolders {

namespace {

// Opens a folder as itself, refuses a link or a non-folder by the opened handle's attributes, and
// wraps the handle in an object that keeps it open until the caller destroys it.
class handleHold : public FolderHold {
 public:
  explicit handleHold(base::win::UniqueFileHandle h) : h_(std::move(h)) {}

 private:
  base::win::UniqueFileHandle h_;
};

}  // namespace

base::Result<std::unique_ptr<FolderHold>> HoldFolder(const std::string& path) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  base::win::UniqueFileHandle h(CreateFileW(
      base::utf8::Widen(base::winpath::Extended(path)).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::MakePathError("open", path, base::LastSysError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::MakePathError("stat", path, base::LastSysError());
  // A junction opened as itself carries the directory attribute too, so the directory test alone
  // would let it through.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Errorf("%q is a reparse point or not a directory", path);
  }
  return std::unique_ptr<FolderHold>(std::make_unique<handleHold>(std::move(h)));
}

}  // namespace securefolders
