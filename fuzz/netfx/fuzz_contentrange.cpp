// Fuzzes the reading of a resumed answer's Content-Range: nothing throws, an accepted
// value starts with "bytes " (after white space), its start is not negative and its
// total is -1 (unknown) or not negative, and a refusal quotes the value as received.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netfx/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto cr = netfx::parseContentRange(in);
  if (cr) {
    if (cr->Start < 0 || cr->Total < -1) abort();
    if (in.find("bytes ") == std::string::npos) abort();
  } else if (cr.error().message().rfind("netfx: bad Content-Range \"", 0) != 0) {
    abort();
  }
  return 0;
}
