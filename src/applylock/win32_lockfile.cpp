// The apply lock file on Windows: share mode 0 is the lock; the file is opened as
// itself (a link planted at the path is never followed) and judged by its handle;
// the handle's DACL is read and, when widened, replaced through the handle itself.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <memory>

#include "applylock/lockfile.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "securefolders/securedir.h"

namespace applylock {

namespace {

using SecurityDescriptor = base::win::UniqueLocal<void>;

base::Result<SecurityDescriptor> parseSDDL(const std::string& sddl) {
  std::wstring w = base::utf8::Widen(sddl);
  SecurityDescriptor sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, sd.put(), nullptr)) {
    return base::LastSysError();
  }
  return sd;
}

}  // namespace

base::Result<std::string> HandleLockFile::SDDL() {
  SecurityDescriptor sd;
  DWORD rc = GetSecurityInfo(static_cast<HANDLE>(h), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, sd.put());
  if (rc != ERROR_SUCCESS) return base::FromSysCode(rc);
  base::win::UniqueLocal<wchar_t> text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.get(), SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, text.put(), nullptr)) {
    return base::LastSysError();
  }
  return base::utf8::Narrow(text.get());
}

base::Error HandleLockFile::SetProtectedDACL(const std::string& sddl) {
  auto sd = parseSDDL(sddl);
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted)) return base::LastSysError();
  if (!present) return base::FromSysCode(ERROR_OBJECT_NOT_FOUND);
  DWORD rc = SetSecurityInfo(static_cast<HANDLE>(h), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::FromSysCode(rc);
  return base::Error::success();
}

base::Result<applylock::ApplyLock> TryLockFile(const std::string& lockPath) {
  auto sd = parseSDDL(securefolders::kLockFileSDDL);
  if (!sd) return base::Errorf("apply lock security descriptor: %w", sd.error());

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = sd->get();  // applies only when the file is new
  sa.bInheritHandle = FALSE;
  // Share mode 0: while this handle is open, nobody else may open the file.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link planted at the path as itself, so that
  // neither the lock nor the re-protection below ever reaches the link's target;
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory or directory link open too, to be
  // refused below by what it is.
  base::win::UniqueFileHandle h(CreateFileW(
      base::utf8::Widen(lockPath).c_str(), GENERIC_READ | WRITE_DAC | READ_CONTROL, 0, &sa, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    base::Error sys = base::FromSysCode(code);
    if (code == ERROR_SHARING_VIOLATION)
      return base::Errorf("%w: %s: %v", applylock::ErrLockHeld, lockPath, sys);
    return base::Errorf("open lock file %s: %w", lockPath, sys);
  }

  // Judged by the handle, the object actually opened: a directory, a link or other
  // reparse point, or a file with a second name elsewhere (which shares its access
  // rules) is refused before anything about it changes.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::Errorf("lock file %s: %w", lockPath, base::LastSysError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      info.nNumberOfLinks != 1) {
    return base::Errorf("lock file %s is not a plain file (directory, link or reparse point)", lockPath);
  }

  // A lock file left by an earlier run is reused; its DACL may have been widened.
  HandleLockFile file(h.get());
  if (auto err = applylock::ProtectLockFile(file)) return base::Errorf("lock file %s: %w", lockPath, err);
  // std::function needs a copyable callable: the handle's one owner is shared by the copies.
  auto held = std::make_shared<base::win::UniqueFileHandle>(std::move(h));
  return applylock::ApplyLock([held] { held->reset(); });
}

}  // namespace applylock
