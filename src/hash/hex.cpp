// Hexadecimal text of digests.
#include "hash/sha256.h"

namespace hash {

std::string Hex(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace hash
