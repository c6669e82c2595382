// Linux has no registry; the reader exists so that the portable defaults link.
#include "netfx/release.h"

namespace netfx {

base::Result<uint32_t> ReadReleaseOS(int) { return base::New("netfx: no registry on this platform"); }

}  // namespace netfx
