// The writable decision over an object's owner and DACL.
#include "deferdel/acl.h"

#include <algorithm>

#include "base/fmt.h"

namespace deferdel {

base::Result<bool> userWritableFrom(const std::string& path, const base::Result<ObjectSecurity>& read,
                                    const base::Result<std::vector<std::string>>& trusted) {
  if (!read) return base::Errorf("read the ACL of %s: %w", path, read.error());
  if (!trusted) return trusted.error();
  auto isTrusted = [&](const std::string& sid) {
    return std::find(trusted->begin(), trusted->end(), sid) != trusted->end();
  };
  const ObjectSecurity& sec = *read;
  if (sec.ownerErr || sec.owner.empty()) {
    // Without a read failure the text ends in "<nil>", as the log always printed it.
    return base::Errorf("read the owner of %s: %v", path, sec.ownerErr);
  }
  // An owner can always rewrite the DACL, whatever it says.
  if (!isTrusted(sec.owner)) return true;
  if (sec.daclErr) return base::Errorf("read the DACL of %s: %w", path, sec.daclErr);
  if (sec.nullDACL) return true;
  for (size_t i = 0; i < sec.aces.size(); ++i) {
    const Ace& ace = sec.aces[i];
    if (ace.err) return base::Errorf("read ACE %d of %s: %w", i, path, ace.err);
    switch (ace.type) {
      case kAceAllowed:
      case kAceAllowedCallback:
        if (!(ace.flags & kAceInheritOnly) && (ace.mask & kWriteMask) && !isTrusted(ace.sid)) return true;
        break;
      case kAceAllowedCompound:
      case kAceAllowedObject:
      case kAceAllowedCallbackObject:
        // Their SID sits elsewhere in the ACE; guessing would make an unread grant
        // look harmless.
        return base::Errorf("ACE %d of %s has type %d, which this check does not read", i, path, ace.type);
      default:
        break;  // deny and audit ACEs never grant anything
    }
  }
  return false;
}

}  // namespace deferdel
