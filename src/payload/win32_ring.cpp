// The decoder's ring on Windows: committed memory of its own, given back whole when the
// extraction ends (large pages would need a privilege Setup does not ask for).
#include <windows.h>

#include "payload/internal.h"

namespace payload {

void RingFree::operator()(char* p) const {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

Ring allocRing(size_t n) {
  return Ring(static_cast<char*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
}

}  // namespace payload
