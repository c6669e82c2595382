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

  base::win::UniqueFileHandle dir(
      CreateFileW(wpath.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) return base::LastSysError();

  // The same test on the object actually opened: an entry swapped after the check
  // above is still refused.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return base::LastSysError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Errorf("%q is a reparse point or not a directory; refusing to set security on it", path);
  }

  BYTE sidBuf[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(sidBuf);
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sidBuf, &sidSize))
    return base::LastSysError();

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

base::Error mkdirAdminWindows(const std::string& path, bool usersRead) {
  return ensureDirSDDL(path, usersRead ? usersReadDirSDDL : adminOnlyDirSDDL);
}

MkdirAdminFunc mkdirAdmin = mkdirAdminWindows;

}  // namespace securefolders
