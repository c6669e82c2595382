// Differential fuzzing of base::json against nlohmann-json, the reader it replaced.
// The reference below reads with nlohmann exactly as that reader did: the same size
// and nesting caps, trailing data refused, duplicate keys found through the parser's
// callbacks. Both must accept or refuse the same inputs, an accepted document must give
// the same value (kinds, order, numbers bit for bit), trailing data must be reported
// as such (nlohmann's one leniency, the end of input at a NUL byte, is refused as
// trailing data here), and what base::json writes must read back as the same value and equal
// nlohmann's text wherever both write alike (no floats).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

namespace json = base::json;
using Ref = nlohmann::ordered_json;

// Names the failed condition in the crash report.
#define check(cond)                                      \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      std::abort();                                      \
    }                                                    \
  } while (0)

int maxNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

enum class RefError { None, Other, Trailing, Caps };

// The reference reader; unique: nullopt for Parse, else ParseUniqueKeys' rule.
RefError refParse(std::string_view text, size_t maxBytes, int maxDepth, std::optional<json::KeyMatch> unique,
                  Ref& out) {
  if (text.size() > maxBytes || maxNesting(text) > maxDepth) return RefError::Caps;
  std::vector<std::set<std::string>> open;
  bool dup = false;
  Ref::parser_callback_t cb = [&](int, nlohmann::detail::parse_event_t ev, Ref& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    if (!unique) return true;
    if (ev == Event::object_start) {
      open.emplace_back();
    } else if (ev == Event::object_end) {
      open.pop_back();
    } else if (ev == Event::key && !dup) {
      std::string key = parsed.get<std::string>();
      if (*unique == json::KeyMatch::IgnoreCase) {
        for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (!open.back().insert(std::move(key)).second) dup = true;
    }
    return true;
  };
  try {
    out = Ref::parse(text.begin(), text.end(), cb, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    // The message ends with what was expected ("unexpected end of input; expected ':'"
    // is a document cut short); the text read, quoted before it, may say anything.
    return std::string_view(e.what()).ends_with("; expected end of input") ? RefError::Trailing
                                                                           : RefError::Other;
  } catch (const nlohmann::json::exception&) {
    return RefError::Other;
  }
  return dup ? RefError::Other : RefError::None;
}

bool hasFloat(const json::Value& v) {
  if (v.Type() == json::Value::Kind::Float) return true;
  if (v.IsArray()) {
    for (const auto& e : v.Elements())
      if (hasFloat(e)) return true;
  }
  if (v.IsObject()) {
    for (const auto& [k, e] : v.Members())
      if (hasFloat(e)) return true;
  }
  return false;
}

void same(const json::Value& v, const Ref& r) {
  using K = json::Value::Kind;
  switch (v.Type()) {
    case K::Null:
      check(r.is_null());
      break;
    case K::Bool:
      check(r.is_boolean() && r.get<bool>() == v.AsBool());
      break;
    case K::Int:
      check(r.is_number_integer() && !r.is_number_unsigned() && r.get<int64_t>() == v.AsInt());
      break;
    case K::Uint:
      check(r.is_number_unsigned() && r.get<uint64_t>() == v.AsUint());
      break;
    case K::Float: {
      check(r.is_number_float());
      double a = v.AsFloat(), b = r.get<double>();
      check(std::memcmp(&a, &b, sizeof a) == 0);
      break;
    }
    case K::String:
      check(r.is_string() && r.get<std::string>() == v.AsString());
      break;
    case K::Array: {
      check(r.is_array() && r.size() == v.Elements().size());
      for (size_t i = 0; i < r.size(); ++i) same(v.Elements()[i], r[i]);
      break;
    }
    case K::Object: {
      check(r.is_object() && r.size() == v.Members().size());
      size_t i = 0;
      for (auto it = r.begin(); it != r.end(); ++it, ++i) {
        check(it.key() == v.Members()[i].first);
        same(v.Members()[i].second, it.value());
      }
      break;
    }
  }
}

}  // namespace

// Layout: one byte of options (bits 0-1: Parse, unique exact keys, unique keys without
// case; bits 2-4: a small nesting cap, or the default when 0), then the document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t opts = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  int maxDepth = (opts >> 2) & 7 ? (opts >> 2) & 7 : 64;
  const size_t maxBytes = 1 << 20;
  std::optional<json::KeyMatch> unique;
  if ((opts & 3) == 1) unique = json::KeyMatch::Exact;
  if ((opts & 3) >= 2) unique = json::KeyMatch::IgnoreCase;

  Ref ref;
  RefError refErr = refParse(text, maxBytes, maxDepth, unique, ref);
  auto got = unique ? json::ParseUniqueKeys(text, *unique, maxBytes, maxDepth)
                    : json::Parse(text, maxBytes, maxDepth);
  // nlohmann's lexer takes a NUL byte outside a string for the end of the input and
  // ignores whatever follows; base::json refuses it as trailing data.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (refErr == RefError::None && nul) {
    check(!got && base::Is(got.error(), json::ErrTrailingData));
    return 0;
  }
  check(static_cast<bool>(got) == (refErr == RefError::None));
  if (!got) {
    check(!got.error().message().empty());
    // The nesting cap is checked over the whole text by the reference and as the
    // value is read here, so a document that ends early may be refused by either rule.
    if (refErr == RefError::Trailing) check(base::Is(got.error(), json::ErrTrailingData));
    if (base::Is(got.error(), json::ErrTrailingData))
      check(refErr == RefError::Trailing || refErr == RefError::Caps || nul);
    return 0;
  }
  same(*got, ref);

  // The writer: its text reads back as the same value, compact and indented, and
  // equals nlohmann's where both write numbers alike.
  for (int indent : {-1, 2}) {
    std::string text2 = got->Dump(indent);
    auto back = json::Parse(text2, SIZE_MAX, 64);
    check(back && *back == *got);
    if (!hasFloat(*got)) check(text2 == ref.dump(indent));
  }
  // Bytes that are not UTF-8 in a written string are replaced as nlohmann replaces them.
  json::Value raw{std::string(text)};
  check(raw.Dump() == Ref(std::string(text)).dump(-1, ' ', false, Ref::error_handler_t::replace));
  return 0;
}
