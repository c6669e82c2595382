// The admin-only DACL test over SDDL text.
#include "securefolders/sddl.h"

#include <string>
#include <vector>

#include "base/casefold.h"
#include "base/utf8.h"
#include "securefolders/owners.h"

namespace securefolders {

namespace {

// Judges a DACL from its text alone, without asking the system. The input is trimmed and cut down
// to what lies between the D: and S: marks, then its flags and each entry in turn are checked.
// Whatever does not fit the expected form gives false, so an unfamiliar but harmless descriptor is
// rejected too.
inline constexpr size_t kMaxSDDL = 1024;

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
  // A begin still equal to s.size() means that only white space has been seen so far.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::utf8::Decode(s.substr(i), &w);
    // Bytes that do not decode count as text, so they are kept and later fail the checks.
    if (r == base::utf8::kInvalid || !isSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + w;
    }
    i += w;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

// Empty fields are kept, which the field count in adminAce relies on: "A;;FA;;;SY" gives six,
// three of them empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool adminTrustee(std::string_view t) {
  // AdminOwner compares exactly, so upper-casing first lets "s-1-5-18" match.
  const std::string up = base::UpperASCII(t);
  return up == "BA" || up == "SY" || AdminOwner(up);
}

bool adminAce(std::string_view ace) {
  std::vector<std::string_view> f = split(ace, ';');
  return f.size() == 6 && f[0] == "A" && f[1].find("ID") == std::string_view::npos && adminTrustee(f[5]);
}

}  // namespace

bool AdminOnlySDDL(std::string_view sddl) {
  std::string_view s = trim(sddl);
  if (s.size() > kMaxSDDL) return false;
  size_t d = s.find("D:");
  if (d == std::string_view::npos) return false;
  std::string_view dacl = s.substr(d + 2);
  if (size_t sacl = dacl.find("S:"); sacl != std::string_view::npos) dacl = dacl.substr(0, sacl);

  size_t open = dacl.find('(');
  if (open == std::string_view::npos) return false;
  // Protected: an inheritable DACL would let the parent folder's entries in.
  std::string_view flags = dacl.substr(0, open);
  if (flags.find('P') == std::string_view::npos) return false;
  if (flags.find_first_not_of("PAIR") != std::string_view::npos) return false;

  for (std::string_view rest = dacl.substr(open); !rest.empty();) {
    if (rest.front() != '(') return false;
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return false;
    // For "(A;;FA;;;SY)" close is 11, and the 10 characters between the parentheses are passed on.
    if (!adminAce(rest.substr(1, close - 1))) return false;
    // What follows must be another '(' or the end, so trailing text fails on the next pass.
    rest.remove_prefix(close + 1);
  }
  return true;
}

}  // namespace securefolders
