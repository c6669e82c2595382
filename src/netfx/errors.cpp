// The .NET step's sentinel and exit error texts.
#include "netfx/errors.h"

#include "base/fmt.h"

namespace netfx {

const base::Error ErrNotEnoughSpace = base::New("netfx: not enough free disk space for .NET Framework 4.8");
const base::Error ErrStillNotInstalled =
    base::New("netfx: .NET Framework 4.8 is still not installed after the setup ran");
const base::Error ErrUnusableDir = base::New("netfx: unusable download directory");
const base::Error ErrStalled = base::New("netfx: download stalled");
// HTTPClient::Do wraps this value with %w and appends the redacted request URL, so the text a
// caller sees there is longer than this one.
const base::Error ErrRefusedRedirect = base::New("netfx: refused redirect");
const base::Error ErrTooLarge = base::New("netfx: download is larger than the pinned size");
const base::Error ErrDigestMismatch = base::New("netfx: downloaded file does not match the pinned sha256");
const base::Error ErrNGenDisabled = base::New("netfx: NGen is switched off (NGenEnabled)");
const base::Error ErrUnexpectedEOF = base::New("unexpected EOF");

// Builds the text on each call from the public fields: Code 1618 with Reason "another installation
// is in progress" gives "netfx: another installation is in progress [exit 1618]".
std::string ExitError::message() const { return base::Sprintf("netfx: %s [exit %d]", Reason, Code); }

}  // namespace netfx
