// Unicode simple case mapping for comparisons: lower-casing rune by rune and
// equality under simple case folding. Bytes that are not UTF-8 read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Every rune lower-cased (Unicode simple mapping); an invalid byte becomes U+FFFD.
//   LowerRunes("ÄRGER") == "ärger"
std::string LowerRunes(std::string_view s);

// Whether a and b are equal under Unicode simple case folding.
//   EqualFoldRunes("ÉTAT", "état") == true
bool EqualFoldRunes(std::string_view a, std::string_view b);

}  // namespace base
