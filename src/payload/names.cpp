// Entry-name rules: what a name may hold, device names, and the case folding that
// finds names a case-insensitive file system would merge.
#include <array>

#include "base/caserange.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "payload/internal.h"

namespace payload {
namespace {

constexpr base::CaseRange kUpper[] = {
#include "payload/upper_table.inc"
};

// ASCII is mapped without the table lookup; the table serves only characters from 0x80 up.
char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return base::MapRune(kUpper, r);
}

// Windows device base names, upper case: the console and printer devices, and COM and
// LPT with the digits 1-9 and the superscripts ¹ ² ³ that Windows also treats as
// digits there.
bool isDeviceName(std::string_view up) {
  // Compared exactly, so the caller must pass an upper-cased name without extension or trailing
  // spaces, as isReservedName does.
  static constexpr std::string_view plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view p : plain) {
    if (up == p) return true;
  }
  if (up.size() < 4 || (up.substr(0, 3) != "COM" && up.substr(0, 3) != "LPT")) return false;
  std::string_view digit = up.substr(3);
  // A superscript takes two bytes in UTF-8 and so falls through to the comparison below. COM0 and
  // COM10 match neither test and are ordinary names.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The slash is not listed because it separates components. The backslash is refused since Windows
// would treat it as a separator too, and the colon because it marks drives and alternate data
// streams.
bool forbiddenChar(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  switch (r) {
    case '\\':
    case ':':
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    char32_t r = base::utf8::Decode(s.substr(i), &w);
    if (r == base::utf8::kInvalid) {
      out += s[i];  // kept as is: names are validated before they are folded
    } else {
      base::utf8::Append(out, toUpper(r));
    }
    i += w;
  }
  return out;
}

std::string quoteRune(char32_t r) {
  static const char hex[] = "0123456789abcdef";
  switch (r) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  // Two hex digits are enough for the values that get here: 0x7F gives '\x7f' and 0x01 gives
  // '\x01'.
  if (r < 0x20 || r == 0x7F) return std::string("'\\x") + hex[r >> 4] + hex[r & 15] + "'";
  std::string out = "'";
  base::utf8::Append(out, r);
  return out + "'";
}

bool isReservedName(std::string_view component) {
  // Cuts at the first dot, then drops trailing spaces: "Com1 .log" becomes "Com1 ", then "Com1",
  // which folds to COM1. Without a dot, find returns npos and the whole component is kept.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return isDeviceName(foldName(base));
}

base::Error ValidateEntryPath(std::string_view name) {
  if (name.empty()) return base::Errorf("%w: empty name", ErrRefusedEntryPath);
  if (name.size() > kMaxNameLen) {
    return base::Errorf("%w: name is %d bytes, above %d", ErrRefusedEntryPath, name.size(), kMaxNameLen);
  }
  // Must precede the decoding loop and the folding, which both expect well-formed UTF-8.
  if (!base::utf8::Valid(name)) return base::Errorf("%w: %q is not valid UTF-8", ErrRefusedEntryPath, name);
  for (size_t i = 0; i < name.size();) {
    size_t w = 0;
    char32_t r = base::utf8::Decode(name.substr(i), &w);
    if (forbiddenChar(r)) {
      return base::Errorf("%w: %q holds the character %s", ErrRefusedEntryPath, name, quoteRune(r));
    }
    i += w;
  }
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view comp = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty component covers a leading, a trailing and a doubled slash: "/a", "a/" and "a//b"
    // are all refused.
    if (comp.empty() || comp == "." || comp == "..") {
      return base::Errorf("%w: %q has an empty, '.' or '..' component", ErrRefusedEntryPath, name);
    }
    // Windows strips trailing dots and spaces, so "a." would land on "a" while PathSet holds them
    // as two different names.
    if (comp.back() == '.' || comp.back() == ' ') {
      return base::Errorf("%w: %q has a component that ends in a dot or a space", ErrRefusedEntryPath, name);
    }
    if (isReservedName(comp)) {
      return base::Errorf("%w: %q has the reserved device name %q", ErrRefusedEntryPath, name, comp);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base::Error::success();
}

}  // namespace payload
