// Protected folders on Windows: the folder is created with its descriptor, checked
// without following links, opened as itself and only then given its owner and
// protected DACL, so a link planted at the path is never secured or followed.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "securefolders/securedir.h"

namespace securefolders {

namespace {

// Enables a privilege the process token holds (an elevated administrator's token
// holds SeTakeOwnershipPrivilege, disabled).
base::Error enablePrivilege(const wchar_t* name) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw))
    return base::LastSysError();
  base::win::UniqueHandle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) return base::LastSysError();
  if (!AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof(tp), nullptr, nullptr))
    return base::LastSysError();
  // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold it.
  if (GetLastError() != ERROR_SUCCESS) return base::LastSysError();
  return base::Error::success();
}

// Makes Administrators the owner of the folder at path, opened (by open) as itself.
template <class Open>
base::Error takeOwnership(const std::string& path, const Open& open, PSID admins) {
  if (base::Error err = enablePrivilege(L"SeTakeOwnershipPrivilege")) {
    return base::Errorf("take ownership of %q: %w", path, err);
  }
  base::win::UniqueFileHandle h = open(WRITE_OWNER | FILE_READ_ATTRIBUTES);
  if (!h) return base::Errorf("take ownership of %q: %w", path, base::LastSysError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return base::LastSysError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Errorf("%q is a reparse point or not a directory; refusing to set security on it", path);
  }
  DWORD rc =
      SetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return base::Errorf("take ownership of %q: %w", path, base::FromSysCode(rc));
  return base::Error::success();
}

}  // namespace

base::Error ensureDirSDDL(const std::string& path, const std::string& sddl) {
  base::win::UniqueLocal<void> desc;
  std::wstring wsddl = base::utf8::Widen(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.c_str(), SDDL_REVISION_1, desc.put(),
                                                            nullptr)) {
    return base::LastSysError();
  }

  std::wstring wpath = base::utf8::Widen(path);
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = desc.get();
  sa.bInheritHandle = FALSE;
  if (!CreateDirectoryW(wpath.c_str(), &sa)) {
    DWORD code = GetLastError();
    // An existing folder is re-secured below.
    if (code != ERROR_ALREADY_EXISTS) return base::FromSysCode(code);
  }

  // GetFileAttributesEx reports the entry itself: a link or junction shows its
  // reparse attribute instead of its target's attributes.
  WIN32_FILE_ATTRIBUTE_DATA fad{};
  if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &fad)) {
    return base::MakePathError("GetFileAttributesEx", path, base::LastSysError());
  }
  if ((fad.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(fad.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Errorf("%q is not a plain directory (reparse point?)", path);
  }

  BYTE sidBuf[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(sidBuf);
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sidBuf, &sidSize))
    return base::LastSysError();

  auto open = [&](DWORD access) {
    return base::win::UniqueFileHandle(
        CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  base::win::UniqueFileHandle dir = open(READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  if (!dir && GetLastError() == ERROR_ACCESS_DENIED) {
    // A folder a standard user made (and owns) may grant Administrators nothing:
    // take ownership first, which the privilege allows whatever the DACL says; the
    // owner may then rewrite the DACL below.
    if (base::Error err = takeOwnership(path, open, reinterpret_cast<PSID>(sidBuf))) return err;
    dir = open(READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  }
  if (!dir) return base::LastSysError();

  // The same test on the object actually opened: an entry swapped after the check
  // above is still refused.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return base::LastSysError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Errorf("%q is a reparse point or not a directory; refusing to set security on it", path);
  }

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(desc.get(), &present, &dacl, &defaulted)) return base::LastSysError();
  if (!present) return base::FromSysCode(ERROR_OBJECT_NOT_FOUND);

  DWORD rc = SetSecurityInfo(
      dir.get(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      reinterpret_cast<PSID>(sidBuf), nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::FromSysCode(rc);
  return base::Error::success();
}

base::Error MkdirAdminWindows(const std::string& path, bool usersRead) {
  return ensureDirSDDL(path, usersRead ? kUsersReadDirSDDL : kAdminOnlyDirSDDL);
}

}  // namespace securefolders
