// Extraction of the embedded container.
#include "embed/embed.h"

#include "payload/payload.h"

namespace embed {

base::Error ExtractPayload(host::FileSystem& fs, const std::string& staging) {
  // The container's pages are clean pages of the program image: handing back what the
  // extraction has passed keeps Setup's working set to the decoder's window, however
  // large the product is.
  return payload::Extract(fs, Container(), staging, payload::DefaultLimits, releaseContainerPages);
}

}  // namespace embed
