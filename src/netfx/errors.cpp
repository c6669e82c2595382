// The .NET step's sentinel and exit error texts.
#include "netfx/errors.h"

#include "base/fmt.h"

namespace netfx {

const base::Error ErrNotEnoughSpace = base::New("netfx: not enough free disk space for .NET Framework 4.8");

std::string ExitError::message() const { return base::Sprintf("netfx: %s [exit %d]", Reason, Code); }

}  // namespace netfx
