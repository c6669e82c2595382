// UTF-8 decoding, the printable test behind %q, and UTF-8 <-> UTF-16 conversion
// (every Windows call takes UTF-16; every text inside the program is UTF-8).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the first rune of s; *width gets its byte length (1 for an invalid byte).
// Returns kInvalid for an invalid or truncated sequence, an overlong form or a
// surrogate.
char32_t Decode(std::string_view s, size_t* width);

// Appends r encoded as UTF-8 (U+FFFD for values that are not runes).
void Append(std::string& out, char32_t r);

// Appends r up to U+10FFFF as its UTF-8 byte pattern, surrogates included (WTF-8), so
// text from the system that is not valid UTF-16 survives a round trip unchanged.
void AppendWTF8(std::string& out, char32_t r);

// Whether Go's strconv would print r as is inside %q: letters, marks, numbers,
// punctuation, symbols and the ASCII space; controls, format characters, other
// spaces, surrogates and private-use code points are escaped.
bool IsPrint(char32_t r);

// Number of runes (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// Whether s is entirely valid UTF-8.
bool Valid(std::string_view s);

// What the conversions do with an unpaired surrogate: replace it with U+FFFD, or keep
// it as its own 3-byte sequence (WTF-8), so that a string of the system that is not
// valid UTF-16 comes back unchanged from a round trip.
enum class Lone { Replace, Keep };

// UTF-8 to UTF-16 (invalid bytes become U+FFFD; with Keep, the 3-byte sequence of a
// surrogate becomes that surrogate) and back (unpaired surrogates as lone says).
std::u16string ToUtf16(std::string_view s, Lone lone = Lone::Replace);
std::string FromUtf16(std::u16string_view s, Lone lone = Lone::Replace);

#ifdef _WIN32
std::wstring Widen(std::string_view s, Lone lone = Lone::Replace);
std::string Narrow(std::wstring_view s, Lone lone = Lone::Replace);
#endif

}  // namespace base::utf8
