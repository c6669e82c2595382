// The container lies in a read-only segment mapped from the program file: dropped pages
// are read back from the file if touched again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "embed/embed.h"

namespace embed {

void releaseContainerPages(size_t begin, size_t end) {
  std::string_view c = Container();
  if (begin >= end || end > c.size()) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t b = reinterpret_cast<uintptr_t>(c.data()) + begin;
  uintptr_t e = reinterpret_cast<uintptr_t>(c.data()) + end;
  b = (b + page - 1) / page * page;
  e = e / page * page;
  if (b < e) madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

}  // namespace embed
