// Extraction of the embedded container.
#include "embed/embed.h"

#include "payload/payload.h"

namespace embed {

base::Error ExtractPayload(host::FileSystem& fs, const std::string& staging) {
  return payload::Extract(fs, Container(), staging, payload::DefaultLimits);
}

}  // namespace embed
