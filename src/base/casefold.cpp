// Unicode simple case mapping from the generated range tables.
#include "base/casefold.h"

#include "base/caserange.h"
#include "base/utf8.h"

namespace base {

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  // UTF-8 lead and continuation bytes all lie outside the ASCII letter range, so a multi-byte
  // character passes through byte for byte.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// MapRune searches these tables by bisection, so each included list must stay sorted by its first
// code point.
constexpr base::CaseRange kLower[] = {
#include "base/lower_table.inc"
};

constexpr base::CaseRange kFold[] = {
#include "base/fold_table.inc"
};

// The payload package's table: the same Unicode simple upper-case mapping.
constexpr base::CaseRange kUpper[] = {
#include "payload/upper_table.inc"
};

template <class F>
void forEachRune(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    // The step relies on w never being 0, or the loop would not end.
    size_t w = 1;
    char32_t r = base::utf8::Decode(s.substr(i), &w);
    f(r == base::utf8::kInvalid ? char32_t{0xFFFD} : r);
    i += w;
  }
}

}  // namespace

std::string LowerRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](char32_t r) { base::utf8::Append(out, base::MapRune(kLower, r)); });
  return out;
}

std::string UpperUnits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](char32_t r) {
    char32_t u = r <= 0xFFFF ? base::MapRune(kUpper, r) : r;
    // U+017F maps to U+0053: the source is at least 0x80 and the result below it, so the long s
    // keeps its own value, while k (0x6B) still becomes K.
    if ((r >= 0x80 && u < 0x80) || u > 0xFFFF) u = r;
    base::utf8::Append(out, u);
  });
  return out;
}

bool SameNameUnits(std::string_view a, std::string_view b) { return UpperUnits(a) == UpperUnits(b); }

bool EqualFoldRunes(std::string_view a, std::string_view b) {
  // Folding maps one code point to one, so strings of different rune counts never match.
  std::u32string fa, fb;
  forEachRune(a, [&](char32_t r) { fa.push_back(base::MapRune(kFold, r)); });
  forEachRune(b, [&](char32_t r) { fb.push_back(base::MapRune(kFold, r)); });
  return fa == fb;
}

}  // namespace base
