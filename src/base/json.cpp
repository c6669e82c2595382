// Strict JSON reading on nlohmann-json.
#include "base/json.h"

#include <optional>
#include <set>

#include "base/fmt.h"
#include "base/winpath.h"

namespace base::json {

const Error ErrTrailingData = New("json: trailing data after JSON value");
const Error ErrDuplicateKey = New("json: duplicate key");

namespace {

// Nesting depth outside strings; the parser itself has no limit and recurses.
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

Result<Value> parse(std::string_view text, size_t maxBytes, int maxDepth,
                    const Value::parser_callback_t& cb) {
  if (text.size() > maxBytes)
    return Errorf("json: document of %d bytes exceeds the %d-byte limit", text.size(), maxBytes);
  if (maxNesting(text) > maxDepth) return Errorf("json: nesting deeper than %d", maxDepth);
  try {
    return Value::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // nlohmann reports data after the value as an unexpected token; say it plainly.
    if (what.find("expected end of input") != std::string::npos) return ErrTrailingData;
    return Errorf("json: %s", what);
  } catch (const nlohmann::json::exception& e) {
    // A number beyond a double's range throws out_of_range, not parse_error; the
    // input is just as bad and must not end the process.
    return Errorf("json: %s", e.what());
  }
}

}  // namespace

Result<Value> Parse(std::string_view text, size_t maxBytes, int maxDepth) {
  return parse(text, maxBytes, maxDepth, nullptr);
}

Result<Value> ParseUniqueKeys(std::string_view text, KeyMatch match, size_t maxBytes, int maxDepth) {
  // The parser merges equal keys before a reader could see them, so they are counted
  // as they are read: one set of keys (folded as match says) per object still open.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> dup;
  Value::parser_callback_t cb = [&](int, nlohmann::detail::parse_event_t ev, Value& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    if (ev == Event::object_start) {
      open.emplace_back();
    } else if (ev == Event::object_end) {
      open.pop_back();
    } else if (ev == Event::key && !dup) {
      std::string key = parsed.get<std::string>();
      std::string folded = key;
      if (match == KeyMatch::IgnoreCase) {
        for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (!open.back().insert(std::move(folded)).second) dup = std::move(key);
    }
    return true;
  };
  Result<Value> v = parse(text, maxBytes, maxDepth, cb);
  if (v && dup) return Errorf("%w %q", ErrDuplicateKey, *dup);
  return v;
}

Result<Object> Object::From(const Value& v, std::initializer_list<std::string_view> known, KeyMatch match,
                            bool refuseUnknown) {
  if (!v.is_object()) return New("json: not an object");
  Object o;
  o.match_ = match;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (refuseUnknown) {
      bool ok = false;
      for (std::string_view k : known) {
        if (match == KeyMatch::Exact ? key == k : winpath::EqualFoldASCII(key, k)) ok = true;
      }
      if (!ok) return Errorf("json: unknown field %q", key);
    }
    o.members_.emplace_back(key, &*it);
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

bool Object::Has(std::string_view key) const { return Find(key) != nullptr; }

Result<std::string> Object::String(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return Errorf("json: missing field %q", key);
  if (!v->is_string()) return Errorf("json: field %q is not a string", key);
  return v->get<std::string>();
}

Result<int64_t> Object::Int(std::string_view key, int64_t min, int64_t max) const {
  const Value* v = Find(key);
  if (!v) return Errorf("json: missing field %q", key);
  int64_t n;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    n = v->get<int64_t>();
  } else if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Errorf("json: field %q is out of range", key);
    n = static_cast<int64_t>(u);
  } else {
    return Errorf("json: field %q is not an integer", key);
  }
  if (n < min || n > max) return Errorf("json: field %q is out of range", key);
  return n;
}

Result<bool> Object::Bool(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return Errorf("json: missing field %q", key);
  if (!v->is_boolean()) return Errorf("json: field %q is not a boolean", key);
  return v->get<bool>();
}

std::string Compact(const nlohmann::json& v) { return v.dump(); }

std::string Indented(const Value& v) { return v.dump(2); }

}  // namespace base::json
