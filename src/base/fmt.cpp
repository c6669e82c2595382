// Go-compatible formatting of the verbs the program's texts use.
#include "base/fmt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace base {

// Formats text from a format string and tagged arguments, and builds wrapping errors from it. The
// ToFmtArg overloads turn a value into an FmtArg carrying its kind and type name; format parses
// each % directive into a Spec, has formatOne render the argument by kind, then pads the result.
// Records and lists recurse through formatOne for their elements. A mismatched verb or a wrong
// argument count does not throw but leaves a "%!" marker in the text. errorf runs the same path
// and also keeps the errors matched by %w.
FmtArg::FmtArg() = default;
FmtArg::FmtArg(const FmtArg&) = default;
FmtArg::FmtArg(FmtArg&&) noexcept = default;
FmtArg& FmtArg::operator=(const FmtArg&) = default;
FmtArg& FmtArg::operator=(FmtArg&&) noexcept = default;
FmtArg::~FmtArg() = default;

FmtArg ToFmtArg(bool v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Bool;
  a.b = v;
  a.typeName = "bool";
  return a;
}
FmtArg ToFmtArg(const std::string& v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Str;
  a.s = v;
  a.typeName = "string";
  return a;
}
FmtArg ToFmtArg(std::string_view v) { return ToFmtArg(std::string(v)); }
// A null pointer formats as empty text, because a std::string must not be built from null.
FmtArg ToFmtArg(const char* v) { return ToFmtArg(std::string(v ? v : "")); }
FmtArg ToFmtArg(const Error& v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Err;
  a.e = v;
  a.typeName = "error";
  return a;
}
FmtArg ToFmtArg(Duration v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Dur;
  a.d = v;
  a.typeName = "time.Duration";
  return a;
}
FmtArg ToFmtArg(double v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Float;
  a.f = v;
  a.typeName = "float64";
  return a;
}
FmtArg ToFmtArg(float v) {
  FmtArg a = ToFmtArg(static_cast<double>(v));
  // Widening to double is exact, but the shortest-digits search must still stop at float
  // precision: 0.1f prints as 0.1, where treating it as a double would give 0.10000000149011612.
  a.floatBits = 32;
  a.typeName = "float32";
  return a;
}

namespace {

// Writes v / 10^prec as ".ddd" into the tail of buf, dropping trailing zeros
// (and the point when the fraction is zero); returns the new start and v / 10^prec.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, and once one is nonzero all later ones are kept. For v = 1050 and
    // prec 3 the last 0 is dropped, then 5 and 0 are written, giving ".05" and leaving v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet 60 seconds needs the digit in "1m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from the end towards the front, unit first, so no length has to be known ahead. The
// longest result, for the most negative count, is "-2562047h47m16.854775808s" with 25 characters,
// well within the buffer.
std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in int64_t.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t second = 1000000000ULL;
  // Below one second a single unit is chosen, and prec is the number of decimal digits between
  // nanoseconds and that unit: 1500 ns uses prec 3 and prints "1.5µs".
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes are stored in reverse because buf fills backwards.
      buf[--w] = '\xB5';  // µ, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Moves the nanoseconds into the fraction and leaves whole seconds in u, which the steps below
    // split by 60. 90 seconds gives "1m30s"; hours are the largest unit and are not split further.
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = utf8::Decode(s.substr(i), &width);
    // Only one byte is skipped on bad UTF-8, so each bad byte gets its own \x escape and decoding
    // resumes at the next one.
    if (r == utf8::kInvalid) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    // Printable characters are copied as their original bytes, so non-ASCII text stays readable;
    // only what IsPrint rejects reaches the escapes below.
    if (utf8::IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7f) {
      out += "\\x";
      out += hex[(r >> 4) & 15];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

namespace detail {
namespace {

// One parsed directive. A width or prec of -1 means it was not given, which differs from an
// explicit 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// The shortest scientific text that reads back as the same value: the fewest significant
// digits, correctly rounded by the C library, that parse to f again (as a float when
// bits is 32). This is what a shortest-digits conversion gives, without the 150 KB of
// tables such a conversion links in.
std::string shortestScientific(double f, int bits) {
  char buf[64];
  const int most = bits == 32 ? 9 : 17;  // enough digits for any float / double
  // Tries one digit, then two, and so on, stopping at the first text that parses back to f. The
  // full digit count needs no check and is the fallback after the loop.
  for (int digits = 1; digits < most; ++digits) {
    std::snprintf(buf, sizeof(buf), "%.*e", digits - 1, f);
    if (bits == 32 ? std::strtof(buf, nullptr) == static_cast<float>(f) : std::strtod(buf, nullptr) == f) {
      return buf;
    }
  }
  std::snprintf(buf, sizeof(buf), "%.*e", most - 1, f);
  return buf;
}

// Go's %v of a float: shortest digits, exponent form below 1e-4 and from 1e21.
std::string formatFloatV(double f, int bits) {
  // NaN is the only value unequal to itself. These three cases must leave early, since their text
  // has no exponent for the code below to parse.
  if (f != f) return "NaN";
  if (f == __builtin_inf()) return "+Inf";
  if (f == -__builtin_inf()) return "-Inf";
  std::string sci = shortestScientific(f, bits);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  // From here the value is digits with the point after the first one, times ten to exp. The
  // branches only move the point: "1.25e+01" becomes 12.5, "1.2e-04" becomes 0.00012, "1e+05"
  // becomes 100000 and "1e+21" keeps its exponent.
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof(eb), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return neg ? "-" + out : out;
}

std::string hexOf(uint64_t v, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  }
  return out;
}

std::string pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  // Width counts characters, not bytes, so text with multi-byte characters still lines up.
  size_t runes = utf8::RuneCount(body);
  if (runes >= static_cast<size_t>(sp.width)) return body;
  size_t n = static_cast<size_t>(sp.width) - runes;
  // Left alignment wins over the zero flag, as zeros on the right would change a number's value.
  if (sp.minus) return body + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign: -42 with "%05d" becomes "-0042".
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    body.insert(at, std::string(n, '0'));
    return body;
  }
  return std::string(n, ' ') + body;
}

// Declared ahead because plainText and formatRecord call it, while it calls formatRecord in turn.
std::string formatOne(const FmtArg& a, const Spec& sp, bool* bad);

// Renders the argument inside a bad-verb marker. It switches to 'v' because each kind accepts that
// verb, and drops the width so the marker's content is not padded.
std::string plainText(const FmtArg& a, const Spec& sp, bool* bad) {
  Spec v = sp;
  v.verb = 'v';
  v.width = -1;
  return formatOne(a, v, bad);
}

std::string formatRecord(const FmtArg& a, const Spec& sp, bool* bad) {
  RecordWriter w;
  a.record(w);
  std::string out = "{";
  Spec inner = sp;
  // The width applies to the whole record, which format pads at the end, so the fields must not be
  // padded too. The other flags are passed down, so %+v names fields in nested records as well.
  inner.width = -1;
  for (size_t i = 0; i < w.fields.size(); ++i) {
    if (i) out += ' ';
    if (sp.plus) out += w.fields[i].first + ":";
    out += formatOne(w.fields[i].second, inner, bad);
  }
  return out + "}";
}

std::string integerText(bool negative, uint64_t mag, const Spec& sp) {
  std::string digits;
  switch (sp.verb) {
    case 'x': digits = hexOf(mag, false); break;
    case 'X': digits = hexOf(mag, true); break;
    default: digits = std::to_string(mag); break;
  }
  // The prefix is added before the sign, so -255 with "%#x" gives "-0xff".
  if ((sp.verb == 'x' || sp.verb == 'X') && sp.sharp) digits = (sp.verb == 'x' ? "0x" : "0X") + digits;
  if (negative) return "-" + digits;
  // Under 'v' the plus flag asks for record field names, so it must not put a sign on integers.
  if (sp.plus && sp.verb != 'v') return "+" + digits;
  return digits;
}

std::string formatOne(const FmtArg& a, const Spec& sp, bool* bad) {
  const char verb = sp.verb;
  using K = FmtArg::Kind;
  // Failure is reported through *bad because an empty string is also a valid result. Nested calls
  // share the pointer, so one unsuitable list element marks the whole argument as bad.
  auto fail = [&]() {
    *bad = true;
    return std::string();
  };
  switch (a.kind) {
    case K::Bool:
      if (verb == 'v' || verb == 't') return a.b ? "true" : "false";
      return fail();
    case K::Int:
    case K::Uint: {
      bool neg = a.kind == K::Int && a.i < 0;
      // The magnitude is unsigned so that the smallest int64_t can be negated without overflow.
      uint64_t mag = a.kind == K::Uint ? a.u
                     : neg             ? uint64_t(0) - static_cast<uint64_t>(a.i)
                                       : static_cast<uint64_t>(a.i);
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X') return integerText(neg, mag, sp);
      return fail();
    }
    case K::Float:
      if (verb == 'v' || verb == 'g') {
        // Without a precision, 'v' and 'g' use the shortest form; an explicit precision goes to
        // the C library below.
        if (sp.prec < 0) return formatFloatV(a.f, a.floatBits);
      }
      if (verb == 'f' || verb == 'e' || verb == 'g' || verb == 'v') {
        char f[16];
        // Builds a C format such as "%.2f"; printf has no 'v', so 'g' stands in for it, and 6 is
        // the default precision.
        std::snprintf(f, sizeof(f), "%%.%d%c", sp.prec < 0 ? 6 : sp.prec, verb == 'v' ? 'g' : verb);
        char out[512];
        std::snprintf(out, sizeof(out), f, a.f);
        return out;
      }
      return fail();
    case K::Str:
    case K::Stringer:
      if (verb == 'v' || verb == 's') return a.s;
      if (verb == 'q') return Quote(a.s);
      if (verb == 'x' || verb == 'X') {
        std::string out;
        // Bytes are read as unsigned so that those above 0x7f do not sign-extend, and each gives
        // exactly two digits: "Hi" becomes "4869".
        for (unsigned char c : a.s) {
          std::string h = hexOf(c, verb == 'X');
          if (h.size() < 2) h = "0" + h;
          out += h;
        }
        return out;
      }
      return fail();
    case K::Err:
      if (verb == 'v' || verb == 's' || verb == 'w') return a.e.message();
      if (verb == 'q') return Quote(a.e.message());
      return fail();
    case K::Dur:
      if (verb == 'v' || verb == 's') return FormatDuration(a.d);
      if (verb == 'q') return Quote(FormatDuration(a.d));
      if (verb == 'd' || verb == 'x' || verb == 'X') {
        int64_t n = a.d.count();
        bool neg = n < 0;
        return integerText(neg, neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), sp);
      }
      return fail();
    case K::Record:
      if (verb == 'v') return formatRecord(a, sp, bad);
      return fail();
    case K::List: {
      std::string out = "[";
      Spec inner = sp;
      inner.width = -1;
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out += ' ';
        out += formatOne(a.list[i], inner, bad);
      }
      return out + "]";
    }
  }
  return fail();
}

}  // namespace

std::string format(std::string_view fmt, std::span<const FmtArg> args, std::vector<size_t>* wrapped) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order or repeat. A leading 0 is taken here as the zero flag, so "%05d"
    // yields zero padding and width 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, not the default.
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    // "%%" consumes no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      // The directive is skipped and formatting goes on, so later directives without an argument
      // get their own marker.
      continue;
    }
    const FmtArg& a = args[argi];
    if (sp.verb == 'w') {
      // A success Error has nothing to wrap; it gets a marker, is still consumed, and is not
      // recorded in wrapped.
      if (a.kind == FmtArg::Kind::Err && !a.e) {
        out += "%!w(<nil>)";
        ++argi;
        continue;
      }
      // Records the argument's index instead of the error, so errorf can fetch it from args. A %w
      // on another kind falls through and becomes a bad-verb marker.
      if (a.kind == FmtArg::Kind::Err && wrapped) wrapped->push_back(argi);
    }
    bool bad = false;
    std::string body = formatOne(a, sp, &bad);
    if (bad) {
      // For example, "%d" given the string "hi" yields "%!d(string=hi)".
      out += std::string("%!") + sp.verb + "(" + a.typeName + "=" + plainText(a, sp, &bad) + ")";
    } else {
      bool numeric = a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint ||
                     a.kind == FmtArg::Kind::Float;
      // Hex output may be zero-padded even when it comes from a string or a duration.
      out += pad(std::move(body), sp, numeric || sp.verb == 'x' || sp.verb == 'X');
    }
    ++argi;
  }
  // Arguments that no directive used are listed with their types, so a mismatch shows up in the
  // text.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      bool bad = false;
      Spec sp;
      sp.verb = 'v';
      out += std::string(args[k].typeName) + "=" + formatOne(args[k], sp, &bad);
    }
    out += ")";
  }
  return out;
}

// The result is a failure even when the format has no %w; it then simply wraps nothing. With
// several %w, each error stays reachable for Is and As, in the order of the directives.
Error errorf(std::string_view fmt, std::span<const FmtArg> args) {
  std::vector<size_t> wrappedIdx;
  std::string text = format(fmt, args, &wrappedIdx);
  std::vector<Error> wrapped;
  for (size_t i : wrappedIdx) {
    if (args[i].e) wrapped.push_back(args[i].e);
  }
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(wrapped)));
}

}  // namespace detail
}  // namespace base
