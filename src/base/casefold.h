// Unicode simple case mapping for comparisons: lower-casing rune by rune, equality
// under simple case folding, and the upper-casing Windows applies to file names.
// Bytes that are not UTF-8 read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s with only the ASCII letters upper-cased (or lower-cased): for protocol words,
// tool output and hexadecimal digits, where other bytes must stay as they are.
//   UpperASCII("Restart ä") == "RESTART ä"
std::string UpperASCII(std::string_view s);
std::string LowerASCII(std::string_view s);

// Every rune lower-cased (Unicode simple mapping); an invalid byte becomes U+FFFD.
//   LowerRunes("ÄRGER") == "ärger"
std::string LowerRunes(std::string_view s);

// Whether a and b are equal under Unicode simple case folding.
//   EqualFoldRunes("ÉTAT", "état") == true
bool EqualFoldRunes(std::string_view a, std::string_view b);

// The form in which Windows compares file names: every UTF-16 unit upper-cased on its
// own by a one-to-one table. That is the Unicode simple upper-case mapping inside the
// Basic Multilingual Plane, without the two mappings that lead into ASCII from outside
// it (U+0131 dotless i and U+017F long s stay as they are, as in the system's table);
// a character above U+FFFF is two surrogate units and stays unchanged. So U+0130 (I
// with dot) never meets "i", nor the Kelvin sign U+212A "k".
//   UpperUnits("Fİles") == "FİLES"
std::string UpperUnits(std::string_view s);

// Whether two names (or path texts) name the same entry as the file system compares
// them: UpperUnits of both equal. Unicode lower-casing would fold look-alikes the
// system keeps apart (the Kelvin sign and "k", U+0130 and "i"), and one program's
// folder would pass for another's.
//   SameNameUnits("KESTROVA", "kestrova") == true
//   SameNameUnits("\u212Aestrova", "kestrova") == false
bool SameNameUnits(std::string_view a, std::string_view b);

}  // namespace base
