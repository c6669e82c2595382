// The apply lock file on Windows: share mode 0 is the lock; the handle's DACL is
// read and, when widened, replaced through the handle itself.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "applylock/lockfile.h"
#include "securefolders/securedir.h"

namespace applylock {

namespace {

// Owns what the SDDL conversion functions allocate.
struct LocalMem {
  void* p = nullptr;
  ~LocalMem() {
    if (p) LocalFree(p);
  }
};

base::Result<PSECURITY_DESCRIPTOR> parseSDDL(const std::string& sddl, LocalMem& holder) {
  std::wstring w = base::utf8::Widen(sddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::LastSysError();
  }
  holder.p = sd;
  return sd;
}

}  // namespace

base::Result<std::string> HandleLockFile::SDDL() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(static_cast<HANDLE>(h), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::FromSysCode(rc);
  LocalMem sdHolder{sd};
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return base::LastSysError();
  }
  LocalMem textHolder{text};
  return base::utf8::Narrow(text);
}

base::Error HandleLockFile::SetProtectedDACL(const std::string& sddl) {
  LocalMem holder;
  auto sd = parseSDDL(sddl, holder);
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(*sd, &present, &dacl, &defaulted)) return base::LastSysError();
  if (!present) return base::FromSysCode(ERROR_OBJECT_NOT_FOUND);
  DWORD rc = SetSecurityInfo(static_cast<HANDLE>(h), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::FromSysCode(rc);
  return base::Error::success();
}

base::Result<applylock::ReleaseFunc> TryLockFile(const std::string& lockPath) {
  LocalMem holder;
  auto sd = parseSDDL(securefolders::lockFileSDDL, holder);
  if (!sd) return base::Errorf("apply lock security descriptor: %w", sd.error());

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = *sd;  // applies only when the file is new
  sa.bInheritHandle = FALSE;
  // Share mode 0: while this handle is open, nobody else may open the file.
  HANDLE h = CreateFileW(base::utf8::Widen(lockPath).c_str(), GENERIC_READ | WRITE_DAC | READ_CONTROL, 0, &sa,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    base::Error sys = base::FromSysCode(code);
    if (code == ERROR_SHARING_VIOLATION)
      return base::Errorf("%w: %s: %v", applylock::ErrLockHeld, lockPath, sys);
    return base::Errorf("open lock file %s: %w", lockPath, sys);
  }

  // A lock file left by an earlier run is reused; its DACL may have been widened.
  HandleLockFile file(h);
  if (auto err = applylock::ProtectLockFile(file)) {
    CloseHandle(h);
    return base::Errorf("lock file %s: %w", lockPath, err);
  }
  return applylock::ReleaseOnce([h] { CloseHandle(h); });
}

}  // namespace applylock
