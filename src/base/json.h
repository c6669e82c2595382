// Strict JSON: size caps, trailing data refused, unknown keys refused where asked,
// keys matched without regard to case where asked, integer range checks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// "json: trailing data after JSON value": something other than white space follows
// the value.
extern const Error ErrTrailingData;

// "json: duplicate key": an object holds one key twice (ParseUniqueKeys).
extern const Error ErrDuplicateKey;

// Parses exactly one JSON value from text. Fails on malformed input, on anything
// but white space after the value ("trailing data after JSON value"), on more than
// maxBytes bytes, and on nesting deeper than maxDepth.
Result<Value> Parse(std::string_view text, size_t maxBytes = 1 << 20, int maxDepth = 64);

enum class KeyMatch { Exact, IgnoreCase };

// Parse, and also refuses an object, at any depth, that holds two keys equal under
// match ("json: duplicate key %q", naming the second): for documents where a reader
// that lets the last key win would silently pass over the first.
Result<Value> ParseUniqueKeys(std::string_view text, KeyMatch match, size_t maxBytes = 1 << 20,
                              int maxDepth = 64);

// Reads the members of one JSON object with the rules the caller names.
//
//   auto obj = base::json::Object::From(v, {"schema", "version"}, KeyMatch::Exact,
//                                       /*refuseUnknown=*/true);
//   if (!obj) return obj.error();
//   auto schema = obj->Int("schema", 1, INT64_MAX);
class Object {
 public:
  // Fails when v is not an object and, with refuseUnknown, when a key is not one
  // of known ("json: unknown field %q"). With IgnoreCase the last key equal under
  // ASCII case folding wins, whatever its case (what the product's own readers do).
  static Result<Object> From(const Value& v, std::initializer_list<std::string_view> known, KeyMatch match,
                             bool refuseUnknown);

  bool Has(std::string_view key) const;
  // The member's value, or null when absent.
  const Value* Find(std::string_view key) const;

  // Typed reads: fail when the member is missing (unless a default applies), has the
  // wrong type, or (Int) is not an integer in [min, max].
  Result<std::string> String(std::string_view key) const;
  Result<int64_t> Int(std::string_view key, int64_t min, int64_t max) const;
  Result<bool> Bool(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, const Value*>> members_;
  KeyMatch match_ = KeyMatch::Exact;
};

// Compact text with keys sorted, no trailing newline.
std::string Compact(const nlohmann::json& v);
// Indented with two spaces, keys in the order given.
std::string Indented(const Value& v);

}  // namespace base::json
