// The decoder's ring on POSIX systems: aligned to 2 MiB and marked for transparent huge
// pages, so that filling it takes a few hundred page faults instead of thousands.
#include <sys/mman.h>

#include <cstdlib>

#include "payload/internal.h"

namespace payload {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}  // namespace

void RingFree::operator()(char* p) const { std::free(p); }

Ring allocRing(size_t n) {
  size_t size = (n + kHugePage - 1) / kHugePage * kHugePage;
  Ring r(static_cast<char*>(std::aligned_alloc(kHugePage, size)));
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the ring works the same, with smaller pages.
  if (r) madvise(r.get(), size, MADV_HUGEPAGE);
#endif
  return r;
}

}  // namespace payload
