// Error values of the .NET Framework 4.8 step: the sentinels callers and the failure
// messages tell apart, and the redistributable's reported failure.
#pragma once

#include <string>

#include "base/error.h"

namespace netfx {

// "netfx: not enough free disk space for .NET Framework 4.8"
extern const base::Error ErrNotEnoughSpace;
// "netfx: .NET Framework 4.8 is still not installed after the setup ran"
extern const base::Error ErrStillNotInstalled;
// "netfx: unusable download directory"
extern const base::Error ErrUnusableDir;

// The download's sentinels.
// "netfx: download stalled": no byte arrived for the stall timeout.
extern const base::Error ErrStalled;
// "netfx: refused redirect": too many hops, a non-http(s) target or a downgrade.
extern const base::Error ErrRefusedRedirect;
// "netfx: download is larger than the pinned size"
extern const base::Error ErrTooLarge;
// "netfx: downloaded file does not match the pinned sha256"
extern const base::Error ErrDigestMismatch;

// "netfx: NGen is switched off (NGenEnabled)"
extern const base::Error ErrNGenDisabled;

// "unexpected EOF": a body that ended before the bytes it owed.
extern const base::Error ErrUnexpectedEOF;

// The redistributable ran and reported failure with an exit code.
//
//   return base::Make<netfx::ExitError>(1618, "another installation is in progress");
//   if (auto x = base::As<netfx::ExitError>(err); x && x->Code == 5100) ...
class ExitError : public base::ErrorNode {
 public:
  ExitError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  // "netfx: <reason> [exit <code>]"
  std::string message() const override;

  int Code;
  std::string Reason;
};

}  // namespace netfx
