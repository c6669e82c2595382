// The profile list from the registry and the settings file opened as itself.
#include <windows.h>

#include <memory>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/win32_system.h"
#include "killswitch/upgradeblock.h"

namespace killswitch {

namespace {

constexpr const wchar_t* kProfileListKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

}  // namespace

// The result has three shapes: openErr set when the list key can't be opened, no names and no
// imagePath when the walk breaks off, or all names together with imagePath. The lookup is assigned
// last, so it is present only after a complete walk.
ProfileListing systemProfileListing() {
  ProfileListing list;
  auto key = std::make_shared<base::win::UniqueHkey>();
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY,
                          key->put());
  if (rc != ERROR_SUCCESS) {
    list.openErr = base::FromSysCode(static_cast<uint32_t>(rc));
    return list;
  }
  // Subkey names are SIDs (at most 255 characters as any key name); a listing that
  // breaks off midway gives no profile at all rather than a part of them.
  for (DWORD i = 0;; ++i) {
    // RegEnumKeyExW takes len as the buffer size and overwrites it with the name's length without
    // the terminator. Both are therefore set anew each round: after "S-1-5-18" len is 8, and a
    // longer name would then fail with ERROR_MORE_DATA. 256 leaves room for 255 characters and the
    // terminator.
    wchar_t name[256];
    DWORD len = static_cast<DWORD>(std::size(name));
    rc = RegEnumKeyExW(key->get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      list.names.clear();
      return list;
    }
    list.names.push_back(base::utf8::Narrow(std::wstring(name, len)));
  }
  // The lookup captures nothing and opens the profile's subkey itself on each call, so it works
  // after this function has returned. It asks for the same 64-bit registry view as the walk that
  // gave the names.
  list.imagePath = [](const std::string& sid) -> base::Result<std::string> {
    base::win::UniqueHkey sub;
    std::wstring path = std::wstring(kProfileListKey) + L"\\" + base::utf8::Widen(sid);
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, sub.put());
    if (r != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(r));
    return base::win::ReadRegString(sub.get(), L"ProfileImagePath");
  };
  return list;
}

std::optional<std::string> ReadSettingsFile(const std::string& path, const base::LogFunc& log) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target; without it the
  // attribute check below would see the target and never notice the link. The checks and the read
  // all use this one handle, so replacing the path meanwhile can't make them refer to different
  // files.
  base::win::UniqueFileHandle h(CreateFileW(base::utf8::Widen(path).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    base::Error err = base::LastSysError();
    uint32_t code = base::SysCode(err);
    // An absent file is an ordinary answer and stays silent; another failure, such as
    // ERROR_ACCESS_DENIED, is logged. The caller gets nullopt in both cases.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && !base::Is(err, base::ErrNotExist)) {
      if (log) log(base::Sprintf("[upgrade-block] cannot open %s (%v)", path, err));
    }
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return std::nullopt;
  // At the end of the file ReadFile succeeds with got at 0, so the reader reports the end as a
  // count of 0 and not as an error.
  return readLimited([&h](char* buf, size_t n) -> base::Result<size_t> {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, static_cast<DWORD>(n), &got, nullptr)) return base::LastSysError();
    return static_cast<size_t>(got);
  });
}

}  // namespace killswitch
