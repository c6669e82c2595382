// UTF-8 helpers shared by the formatter, the path functions and the Win32 bindings.
#include "base/utf8.h"

namespace base::utf8 {

namespace {

// Decode, reading the 3-byte sequence of a surrogate as that surrogate when
// surrogates is true.
char32_t decode(std::string_view s, size_t* width, bool surrogates) {
  *width = 1;
  // Each refusal leaves *width at 1, even for an empty s, so a caller's loop moves on one byte and
  // tries again there.
  if (s.empty()) return kInvalid;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r;
  // The smallest code point that needs n bytes, used below to refuse overlong forms.
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2;
    r = c0 & 0x1F;
    min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3;
    r = c0 & 0x0F;
    min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4;
    r = c0 & 0x07;
    min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < n) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  // C0 80 decodes to 0, below its min of 0x80, and is refused. ED A0 80 gives 0xD800, which passes
  // only when surrogates is true.
  if (r < min || r > 0x10FFFF || (!surrogates && r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  *width = n;
  return r;
}

}  // namespace

char32_t Decode(std::string_view s, size_t* width) { return decode(s, width, false); }

void Append(std::string& out, char32_t r) {
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  AppendWTF8(out, r);
}

// Unlike Append, this writes a surrogate as three bytes (0xD800 becomes ED A0 80), the form decode
// reads back when surrogates is true.
void AppendWTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Works by exclusion: a code point that no test below names counts as printable, unassigned ones
// included.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  switch (r) {
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x180E:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embeddings and overrides
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x13430 && r <= 0x1343F) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;  // private-use planes
  return r <= 0x10FFFF;
}

// A byte that doesn't decode counts as one, so "a" followed by FF FE gives 3.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    Decode(s.substr(i), &w);
    i += w;
  }
  return n;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (Decode(s.substr(i), &w) == kInvalid) return false;
    i += w;
  }
  return true;
}

std::u16string ToUtf16(std::string_view s, Lone lone) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units), so this one
  // reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode(s.substr(i), &w, lone == Lone::Keep);
    i += w;
    // One replacement per refused byte: with Lone::Replace, an encoded surrogate such as ED A0 80
    // becomes three U+FFFD.
    if (r == kInvalid) r = 0xFFFD;
    if (r >= 0x10000) {
      // For U+1F600 this leaves 0xF600, whose top ten bits give 0xD83D and low ten bits 0xDE00.
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view s, Lone lone) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate pairs only with a low one right after it; at the end of s it is a lone one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF && lone == Lone::Replace) {
      c = 0xFFFD;
    }
    // Append would replace the lone surrogates that Lone::Keep lets through to here.
    AppendWTF8(out, c);
  }
  return out;
}

#ifdef _WIN32
std::wstring Widen(std::string_view s, Lone lone) {
  std::u16string u = ToUtf16(s, lone);
  // wchar_t is 16 bits on Windows, so the units carry over one for one.
  return std::wstring(u.begin(), u.end());
}
std::string Narrow(std::wstring_view s, Lone lone) {
  std::u16string u(s.begin(), s.end());
  return FromUtf16(u, lone);
}
#endif

}  // namespace base::utf8
