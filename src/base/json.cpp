// Strict JSON reading and writing.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "base/winpath.h"

namespace base::json {

// Turns JSON text into a tree of Values and back, and reads typed members out of an object. Parse
// and ParseUniqueKeys share one size check and one parser, whose methods advance a common read
// position, pos_, until the first error ends the parse. dump walks a tree recursively for Dump,
// Compact and Indented. Object holds pointers into the Value it was made from, so that Value has
// to outlive it. utf8Prefix serves both directions: reading refuses a bad sequence, writing
// replaces it.
const Error ErrTrailingData = New("json: trailing data after JSON value");
const Error ErrDuplicateKey = New("json: duplicate key");

namespace {

// The bytes at s[i] that begin a UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF): the longest prefix that is or could start a valid
// sequence (at least 1), and in complete whether it is a whole one.
size_t utf8Prefix(std::string_view s, size_t i, bool& complete) {
  // Past the end, at gives 0x100, which is above every byte range tested below, so a sequence cut
  // off by the end of s simply stops matching.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  unsigned c = at(0);
  // Stays 0 for a byte that cannot start a sequence (0x80 to 0xC1, 0xF5 and up); n is at least 1,
  // so complete then comes out false.
  size_t want = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c < 0x80) {
    want = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
    // After E0 a second byte under A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate: ED A0 stops at n = 1.
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  }
  size_t n = 1;
  if (want > 1 && at(1) >= lo && at(1) <= hi) {
    n = 2;
    while (n < want && at(n) >= 0x80 && at(n) <= 0xBF) ++n;
  }
  complete = n == want;
  return n;
}

}  // namespace

// Recursive descent over the text; the depth is checked before each descent, so the
// stack stays bounded by maxDepth whatever the input.
class parser {
 public:
  parser(std::string_view text, int maxDepth, std::optional<KeyMatch> unique)
      : s_(text), maxDepth_(maxDepth), unique_(unique) {}

  // Meant for one call per parser, since pos_ and dup_ are not reset. A repeated key is reported
  // last, so malformed text or trailing data takes precedence over it.
  Result<Value> Run() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    Value v;
    if (Error err = value(v, 0)) return err;
    skipSpace();
    if (pos_ != s_.size()) return ErrTrailingData;
    if (dup_) return Errorf("%w %q", ErrDuplicateKey, *dup_);
    return v;
  }

 private:
  Error fail(std::string_view what) const { return Errorf("json: %s at offset %d", what, pos_); }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Leaves pos_ alone on a mismatch, so value reports the start of the bad word. What follows is
  // not examined: truex passes here and the caller refuses the x.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Dispatches on the first byte after white space and, on success, leaves pos_ just past the
  // value. depth counts the containers already open around it; an empty Error means success.
  Error value(Value& out, int depth) {
    skipSpace();
    if (pos_ == s_.size()) return fail("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
      case '[': {
        // With maxDepth 1, [1] passes because its bracket is met at depth 0, but the inner bracket
        // of [[1]] is met at depth 1 and refused. Scalars are not counted.
        if (depth >= maxDepth_) return Errorf("json: nesting deeper than %d", maxDepth_);
        ++pos_;
        return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
      }
      case '"': {
        std::string s;
        if (Error err = string(s)) return err;
        out = Value(std::move(s));
        return Error();
      }
      case 't':
        if (!literal("true")) break;
        out = Value(true);
        return Error();
      case 'f':
        if (!literal("false")) break;
        out = Value(false);
        return Error();
      case 'n':
        if (!literal("null")) break;
        out = Value();
        return Error();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        break;
    }
    return fail("invalid value");
  }

  Error array(Value& out, int depth) {
    std::vector<Value> elems;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
    } else {
      for (;;) {
        elems.emplace_back();
        // The reference to the last element holds during the recursion because a nested array or
        // object fills its own vector, not elems.
        if (Error err = value(elems.back(), depth)) return err;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
        } else if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          break;
        } else {
          return fail("expected ',' or ']'");
        }
      }
    }
    out.v_ = std::move(elems);
    return Error();
  }

  // Entered with pos_ past the opening brace. Members are gathered locally and moved into out only
  // at the closing brace, so a failure leaves out unchanged.
  Error object(Value& out, int depth) {
    std::vector<Value::Member> members;
    // Where each key already stands, once the object is too large to search.
    std::map<std::string, size_t, std::less<>> index;
    std::set<std::string> seen;  // keys as the uniqueness rule folds them
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out.v_ = std::move(members);
      return Error();
    }
    for (;;) {
      skipSpace();
      if (pos_ == s_.size() || s_[pos_] != '"') return fail("expected a string key");
      std::string key;
      if (Error err = string(key)) return err;
      skipSpace();
      if (pos_ == s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      // Once dup_ is set the folding and the set are skipped, so the first repeat is the one
      // named. Parsing carries on, and keys differing only in case both stay in members, since the
      // merge below compares exactly.
      if (unique_ && !dup_ && !seen.insert(*unique_ == KeyMatch::IgnoreCase ? LowerASCII(key) : key).second) {
        dup_ = key;
      }
      // A key given again keeps its first place and takes the new value.
      size_t at = members.size();
      constexpr size_t kLinear = 8;
      // Small objects are scanned directly. The first key read with nine members in place builds
      // the index from all of them, which keeps large objects from costing the square of their key
      // count.
      if (members.size() <= kLinear) {
        for (size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) at = i;
        }
      } else {
        if (index.empty()) {
          for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        }
        if (auto it = index.find(key); it != index.end()) at = it->second;
      }
      Value v;
      if (Error err = value(v, depth)) return err;
      if (at < members.size()) {
        members[at].second = std::move(v);
      } else {
        // Entered before key is moved from, with the size before the append, which is the new
        // member's position. An index not yet built is left empty, since building it takes in
        // every member.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
      } else if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        break;
      } else {
        return fail("expected ',' or '}'");
      }
    }
    out.v_ = std::move(members);
    return Error();
  }

  // Four hexadecimal digits at pos_, or -1.
  int32_t hex4() {
    if (s_.size() - pos_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // A string at pos_ (its opening quote), unescaped into out.
  Error string(std::string& out) {
    // Skips the opening quote, which both callers have already seen.
    ++pos_;
    for (;;) {
      size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        // Plain ASCII is copied a run at a time; a run ends at a byte needing a decision: quote,
        // backslash, control character or non-ASCII byte.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ == s_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        bool complete;
        size_t n = utf8Prefix(s_, pos_, complete);
        if (!complete) return fail("invalid UTF-8 in string");
        out.append(s_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // A backslash.
      if (++pos_ == s_.size()) return fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int32_t cp = hex4();
          if (cp < 0) return fail("invalid \\u escape");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return fail("unpaired high surrogate");
            int32_t lo = hex4();
            // The -1 from hex4 is also below 0xDC00, so bad digits and a wrong value share this
            // message.
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired high surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::Append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Steps back so that the reported offset names the letter after the backslash.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  // Walks the number grammar first, then converts the accepted span. value calls it with pos_ on a
  // minus sign or a digit, so s_[pos_] can be read at once.
  Error number(Value& out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      // A leading zero stands alone: in 01 the number ends after the 0, and the 1 is then refused
      // as trailing data, or as a missing comma inside an array.
      ++pos_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (!digits()) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      // An exponent makes a Float even when the number is whole: 1e3 reads as 1000.0, and
      // Object::Int refuses it.
      integral = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      // Exactly, when it fits 64 bits; a larger integer is read as a Float below.
      if (negative) {
        int64_t n;
        // from_chars takes the minus sign itself and reports overflow instead of wrapping:
        // -9223372036854775808 still fits, and one lower falls through to strtod.
        if (std::from_chars(first, last, n).ec == std::errc()) {
          out = Value(n);
          return Error();
        }
      } else {
        uint64_t n;
        if (std::from_chars(first, last, n).ec == std::errc()) {
          out = Value(n);
          return Error();
        }
      }
    }
    // The grammar above admits nothing strtod would read differently, in any locale
    // that keeps '.' as its decimal point (Setup never changes the C locale).
    std::string token(first, last);
    double d = std::strtod(token.c_str(), nullptr);
    // 1e999 overflows to infinity and is refused here, while a number too small for a double
    // passes as zero or a tiny value.
    if (!std::isfinite(d)) return Errorf("json: number out of range: %s", token);
    out = Value(d);
    return Error();
  }

  // Not owned: the text has to stay alive during Run, but the finished Values hold their own
  // strings.
  std::string_view s_;
  size_t pos_ = 0;
  int maxDepth_;
  // Empty for Parse, which turns duplicate tracking off.
  std::optional<KeyMatch> unique_;
  std::optional<std::string> dup_;  // the first key found again (ParseUniqueKeys)
};

namespace {

Result<Value> parse(std::string_view text, size_t maxBytes, int maxDepth, std::optional<KeyMatch> unique) {
  if (text.size() > maxBytes)
    return Errorf("json: document of %d bytes exceeds the %d-byte limit", text.size(), maxBytes);
  return parser(text, maxDepth, unique).Run();
}

void dumpString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      bool complete;
      size_t n = utf8Prefix(s, i, complete);
      // Bytes that are not UTF-8: one replacement character for each longest start of
      // a sequence that could have been valid.
      if (!complete) {
        out += "\xEF\xBF\xBD";
        i += n;
        continue;
      }
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          // Two digits are enough below 0x20, so the leading 00 is fixed: for 0x1F the high half
          // picks 1 and the low half picks f.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// level is the depth of v itself: children start their lines at level + 1 and the closing bracket
// returns to level. An empty container stays on one line.
void dump(std::string& out, const Value& v, int indent, int level, bool sortKeys) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent) * lvl, ' ');
  };
  switch (v.Type()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.AsInt());
      return;
    case Value::Kind::Uint:
      out += std::to_string(v.AsUint());
      return;
    case Value::Kind::Float: {
      double d = v.AsFloat();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[32];
      // 17 significant digits are enough for a double to read back as the same value; 0.1 comes
      // out as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      out += buf;
      // Written as a number with a fraction, so that it reads back as a Float.
      if (std::string_view(buf).find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    case Value::Kind::String:
      dumpString(out, v.AsString());
      return;
    case Value::Kind::Array: {
      const auto& elems = v.Elements();
      out += '[';
      for (size_t i = 0; i < elems.size(); ++i) {
        if (i > 0) out += ',';
        newline(level + 1);
        dump(out, elems[i], indent, level + 1, sortKeys);
      }
      if (!elems.empty()) newline(level);
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      // Pointers are sorted, so v keeps its order and no member is copied. Comparison is by bytes,
      // which puts Z before a.
      std::vector<const Value::Member*> members;
      for (const auto& m : v.Members()) members.push_back(&m);
      if (sortKeys) {
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
      }
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        newline(level + 1);
        dumpString(out, members[i]->first);
        out += indent < 0 ? ":" : ": ";
        dump(out, members[i]->second, indent, level + 1, sortKeys);
      }
      if (!members.empty()) newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

Value Value::MakeObject() {
  Value v;
  v.v_ = std::vector<Member>();
  return v;
}

Value Value::MakeArray() {
  Value v;
  v.v_ = std::vector<Value>();
  return v;
}

// Returns a reference into the member vector. Adding another member can move that vector, so do
// not keep the reference across it. A value neither null nor an object throws
// std::bad_variant_access.
Value& Value::operator[](std::string_view key) {
  if (IsNull()) v_ = std::vector<Member>();
  auto& members = std::get<std::vector<Member>>(v_);
  for (auto& m : members) {
    if (m.first == key) return m.second;
  }
  return members.emplace_back(std::string(key), Value()).second;
}

void Value::Append(Value v) {
  if (IsNull()) v_ = std::vector<Value>();
  std::get<std::vector<Value>>(v_).push_back(std::move(v));
}

// Nested values come back here through the vector comparison, so the mixed Int and Uint rule
// applies at every depth. A Float never equals an integer: 1.0 and 1 differ.
bool operator==(const Value& a, const Value& b) {
  // The sign test precedes the cast: -1 would otherwise become 18446744073709551615 and equal that
  // Uint.
  if (a.Type() == Value::Kind::Int && b.Type() == Value::Kind::Uint)
    return a.AsInt() >= 0 && static_cast<uint64_t>(a.AsInt()) == b.AsUint();
  if (a.Type() == Value::Kind::Uint && b.Type() == Value::Kind::Int) return b == a;
  return a.v_ == b.v_;
}

std::string Value::Dump(int indent) const {
  std::string out;
  dump(out, *this, indent, 0, false);
  return out;
}

Result<Value> Parse(std::string_view text, size_t maxBytes, int maxDepth) {
  return parse(text, maxBytes, maxDepth, std::nullopt);
}

Result<Value> ParseUniqueKeys(std::string_view text, KeyMatch match, size_t maxBytes, int maxDepth) {
  return parse(text, maxBytes, maxDepth, match);
}

// Without refuseUnknown the known list is not consulted. Keys differing only in case stay as
// separate entries for Find to settle.
Result<Object> Object::From(const Value& v, std::initializer_list<std::string_view> known, KeyMatch match,
                            bool refuseUnknown) {
  if (!v.IsObject()) return New("json: not an object");
  Object o;
  o.match_ = match;
  for (const auto& [key, val] : v.Members()) {
    if (refuseUnknown) {
      bool ok = false;
      for (std::string_view k : known) {
        if (match == KeyMatch::Exact ? key == k : winpath::EqualFoldASCII(key, k)) ok = true;
      }
      if (!ok) return Errorf("json: unknown field %q", key);
    }
    o.members_.emplace_back(key, &val);
  }
  return o;
}

const Value* Object::Find(std::string_view key) const {
  // Equal keys have been merged by the parser (the last one's value kept); keys that
  // differ only in case have not, and the last of them wins here, whatever its case,
  // so {"Seq":100,"seQ":1} and {"seq":100,"SEQ":1} both read 1.
  const Value* found = nullptr;
  for (const auto& [k, val] : members_) {
    if (match_ == KeyMatch::IgnoreCase ? winpath::EqualFoldASCII(k, key) : k == key) found = val;
  }
  return found;
}

// True for a member whose value is null, since Find then returns a pointer to that null Value.
bool Object::Has(std::string_view key) const { return Find(key) != nullptr; }

Result<std::string> Object::String(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return Errorf("json: missing field %q", key);
  if (!v->IsString()) return Errorf("json: field %q is not a string", key);
  return v->AsString();
}

Result<int64_t> Object::Int(std::string_view key, int64_t min, int64_t max) const {
  const Value* v = Find(key);
  if (!v) return Errorf("json: missing field %q", key);
  int64_t n;
  if (v->Type() == Value::Kind::Int) {
    n = v->AsInt();
  } else if (v->Type() == Value::Kind::Uint) {
    uint64_t u = v->AsUint();
    // Checked before the cast, which would turn 9223372036854775808 negative and could let it pass
    // a range with a negative min.
    if (u > static_cast<uint64_t>(INT64_MAX)) return Errorf("json: field %q is out of range", key);
    n = static_cast<int64_t>(u);
  } else {
    // Floats land here, including 5.0 and integers beyond 64 bits, which the parser keeps as
    // Float.
    return Errorf("json: field %q is not an integer", key);
  }
  if (n < min || n > max) return Errorf("json: field %q is out of range", key);
  return n;
}

Result<bool> Object::Bool(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return Errorf("json: missing field %q", key);
  if (!v->IsBool()) return Errorf("json: field %q is not a boolean", key);
  return v->AsBool();
}

// Keys are sorted at every level, so the order in which members were added does not show in the
// text.
std::string Compact(const Value& v) {
  std::string out;
  dump(out, v, -1, 0, true);
  return out;
}

std::string Indented(const Value& v) { return v.Dump(2); }

}  // namespace base::json
