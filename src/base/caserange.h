// Unicode simple case mappings kept as generated range tables (written by
// src/base/gen_case_table.pl): every stride-th code point from first to last
// maps to itself plus delta; code points in no range map to themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace base {

struct CaseRange {
  char32_t first, last;
  int stride;
  int delta;
};

// r mapped through a table sorted by first.
template <size_t N>
char32_t MapRune(const CaseRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const CaseRange& c) { return v < c.first; });
  if (it == std::begin(table)) return r;
  --it;
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

}  // namespace base
