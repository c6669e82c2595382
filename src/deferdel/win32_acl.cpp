// Reading an object's owner and DACL into the model the writable decision runs on,
// and the trusted owners' SIDs as the system builds them.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "deferdel/acl.h"

namespace deferdel {

namespace {

base::Result<std::string> sidText(PSID sid) {
  base::win::UniqueLocal<wchar_t> text;
  if (!ConvertSidToStringSidW(sid, text.put())) return base::LastSysError();
  return base::utf8::Narrow(text.get());
}

}  // namespace

base::Result<std::vector<std::string>> trustedSIDs() {
  std::vector<std::string> out;
  for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof(buf);
    if (!CreateWellKnownSid(t, nullptr, buf, &n)) {
      return base::Errorf("well-known SID %d: %w", static_cast<int>(t), base::LastSysError());
    }
    auto text = sidText(buf);
    if (!text) return base::Errorf("well-known SID %d: %w", static_cast<int>(t), text.error());
    out.push_back(*text);
  }
  base::win::UniqueLocal<void> ti;
  std::wstring wti = base::utf8::Widen(kTrustedInstallerSID);
  if (!ConvertStringSidToSidW(wti.c_str(), ti.put())) {
    return base::Errorf("TrustedInstaller SID: %w", base::LastSysError());
  }
  auto text = sidText(ti.get());
  if (!text) return base::Errorf("TrustedInstaller SID: %w", text.error());
  out.push_back(*text);
  return out;
}

namespace {

// The model of a descriptor read with owner and DACL.
ObjectSecurity fromDescriptor(PSECURITY_DESCRIPTOR sd) {
  ObjectSecurity out;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
    out.ownerErr = base::LastSysError();
  } else if (owner) {
    auto text = sidText(owner);
    if (text) {
      out.owner = *text;
    } else {
      out.ownerErr = text.error();
    }
  }

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    out.daclErr = base::LastSysError();
  } else if (!present) {
    out.daclErr = base::FromSysCode(ERROR_OBJECT_NOT_FOUND);
  } else if (!dacl) {
    out.nullDACL = true;
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      Ace a;
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) {
        a.err = base::LastSysError();
        out.aces.push_back(std::move(a));
        continue;
      }
      auto* header = static_cast<ACE_HEADER*>(raw);
      a.type = header->AceType;
      a.flags = header->AceFlags;
      // Every ACE kind the decision reads keeps its mask right after the header;
      // the plain and callback allow ACEs keep their SID right after the mask.
      a.mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(raw)->Mask;
      if (a.type == kAceAllowed || a.type == kAceAllowedCallback) {
        auto text = sidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart);
        if (text) {
          a.sid = *text;
        } else {
          a.err = text.error();
        }
      }
      out.aces.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace

base::Result<ObjectSecurity> readObjectSecurity(const std::string& path) {
  // The entry itself, never what a link names: the decision is about the object
  // that will be trusted, and a link in its place is refused.
  base::win::UniqueFileHandle h(CreateFileW(
      base::utf8::Widen(base::winpath::Extended(path)).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::LastSysError();
  return readObjectSecurityOf(h.get(), path);
}

base::Result<ObjectSecurity> readObjectSecurityOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::LastSysError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return base::Errorf("%s is a reparse point", path);
  }
  base::win::UniqueLocal<void> sd;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, nullptr, nullptr, sd.put());
  if (rc != ERROR_SUCCESS) return base::FromSysCode(rc);
  return fromDescriptor(sd.get());
}

base::Result<bool> UserWritable(const std::string& path) {
  return userWritableFrom(path, readObjectSecurity(path), trustedSIDs());
}

}  // namespace deferdel
