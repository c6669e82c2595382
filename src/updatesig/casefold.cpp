// Unicode simple case mapping from the generated range tables.
#include "updatesig/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace updatesig {

namespace {

struct caseRange {
  char32_t first, last;
  int stride;
  int delta;
};

constexpr caseRange kLower[] = {
#include "updatesig/lower_table.inc"
};

constexpr caseRange kFold[] = {
#include "updatesig/fold_table.inc"
};

template <size_t N>
char32_t mapRune(const caseRange (&table)[N], char32_t r) {
  // Finds the last range that starts at or below r, which needs a table sorted by first and free
  // of overlaps. With a range 0x100 to 0x12E, stride 2 and delta 1, 0x102 gives 0x103, while 0x103
  // lies off the stride and comes back unchanged.
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const caseRange& c) { return v < c.first; });
  if (it == std::begin(table)) return r;
  --it;
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

template <class F>
void forEachRune(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::utf8::Decode(s.substr(i), &w);
    // Undecodable input is passed on as U+FFFD, so lowerRunes writes that character in its place
    // and equalFoldRunes can find two different broken strings equal.
    f(r == base::utf8::kInvalid ? char32_t{0xFFFD} : r);
    i += w;
  }
}

}  // namespace

std::string lowerRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](char32_t r) { base::utf8::Append(out, mapRune(kLower, r)); });
  return out;
}

bool equalFoldRunes(std::string_view a, std::string_view b) {
  std::u32string fa, fb;
  forEachRune(a, [&](char32_t r) { fa.push_back(mapRune(kFold, r)); });
  forEachRune(b, [&](char32_t r) { fb.push_back(mapRune(kFold, r)); });
  return fa == fb;
}

}  // namespace updatesig
