// The container lies in the program image: its pages are clean and backed by the file.
#include <windows.h>

#include <cstdint>

#include "embed/embed.h"

namespace embed {

void releaseContainerPages(size_t begin, size_t end) {
  std::string_view c = Container();
  if (begin >= end || end > c.size()) return;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uintptr_t page = si.dwPageSize;
  uintptr_t b = reinterpret_cast<uintptr_t>(c.data()) + begin;
  uintptr_t e = reinterpret_cast<uintptr_t>(c.data()) + end;
  b = (b + page - 1) / page * page;
  e = e / page * page;
  // Unlocking pages that are not locked fails, yet takes them out of the working set:
  // the documented way to trim a range without trimming the whole process.
  if (b < e) VirtualUnlock(reinterpret_cast<void*>(b), e - b);
}

}  // namespace embed
