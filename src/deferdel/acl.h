// Whether an object's security lets anyone but the trusted owners change it, decided
// on a plain model of its owner and DACL so that the rules run (and are tested)
// without a system that keeps access lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace deferdel {

// The trusted owners as SID texts: LocalSystem, BUILTIN\Administrators and the
// TrustedInstaller service.
inline constexpr const char* kLocalSystemSID = "S-1-5-18";
inline constexpr const char* kAdministratorsSID = "S-1-5-32-544";
inline constexpr const char* kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The access bits that let a holder change an object or what it contains:
// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_DELETE_CHILD,
// FILE_WRITE_ATTRIBUTES, DELETE, WRITE_DAC, WRITE_OWNER, MAXIMUM_ALLOWED,
// GENERIC_ALL and GENERIC_WRITE.
inline constexpr uint32_t kWriteMask = 0x520D0156;

// ACE types and the flag this check reads.
inline constexpr uint8_t kAceAllowed = 0;
inline constexpr uint8_t kAceDenied = 1;
inline constexpr uint8_t kAceAudit = 2;
inline constexpr uint8_t kAceAllowedCompound = 4;
inline constexpr uint8_t kAceAllowedObject = 5;
inline constexpr uint8_t kAceAllowedCallback = 9;
inline constexpr uint8_t kAceAllowedCallbackObject = 11;
inline constexpr uint8_t kAceInheritOnly = 0x08;

// One ACE as read; err is set when it could not be read.
struct Ace {
  uint8_t type = kAceAllowed;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;  // SID text
  base::Error err;
};

// An object's owner and DACL as read.
struct ObjectSecurity {
  std::string owner;      // SID text; empty: the descriptor has no owner
  base::Error ownerErr;   // reading the owner failed
  base::Error daclErr;    // the DACL is not present, or could not be read
  bool nullDACL = false;  // present but null: everyone has full access
  std::vector<Ace> aces;
};

// The decision on what was read (read failed: "read the ACL of %s: %w"; trusted
// failed: returned as it is). An owner outside trusted, a null DACL, or an allow ACE
// (plain or callback, not inherit-only) granting any bit of kWriteMask to a SID
// outside trusted make it writable; deny and audit ACEs are ignored. Refused:
// "read the owner of %s: %v" (no owner, or reading it failed), "read the DACL of %s:
// %w", "read ACE %d of %s: %w", and "ACE %d of %s has type %d, which this check does
// not read" for compound and object allow ACEs.
base::Result<bool> userWritableFrom(const std::string& path, const base::Result<ObjectSecurity>& read,
                                    const base::Result<std::vector<std::string>>& trusted);

#ifdef _WIN32
// The trusted owners' SIDs built by the system (as SID texts).
base::Result<std::vector<std::string>> trustedSIDs();
// Owner and DACL of a file or directory, read from the entry opened as itself: a
// reparse point in its place is an error ("%s is a reparse point"), never followed.
base::Result<ObjectSecurity> readObjectSecurity(const std::string& path);
// The same of an open handle (path only names it in errors).
base::Result<ObjectSecurity> readObjectSecurityOf(void* handle, const std::string& path);
// userWritableFrom over readObjectSecurity and trustedSIDs.
base::Result<bool> UserWritable(const std::string& path);
#endif

}  // namespace deferdel
