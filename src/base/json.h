// Strict JSON: size caps, trailing data refused, unknown keys refused where asked,
// keys matched without regard to case where asked, integer range checks.
//
// The reader is our own strict RFC 8259 parser: every string is checked to be UTF-8,
// \u escapes must pair their surrogates, and nesting is bounded before it recurses. An
// object keeps its members in document order; a key given twice keeps the place of its
// first occurrence and the value of its last.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::json {

// One JSON value. Integers without fraction or exponent are kept exactly: negative ones
// as Int, the others as Uint (built values keep the signedness of their C++ type); an
// integer beyond 64 bits, and every number with a fraction or exponent, is a Float.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  Value(T n) : v_(static_cast<int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}

  static Value MakeObject();
  static Value MakeArray();

  Kind Type() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return Type() == Kind::Null; }
  bool IsBool() const { return Type() == Kind::Bool; }
  // Int or Uint.
  bool IsInteger() const { return Type() == Kind::Int || Type() == Kind::Uint; }
  bool IsNumber() const { return IsInteger() || Type() == Kind::Float; }
  bool IsString() const { return Type() == Kind::String; }
  bool IsArray() const { return Type() == Kind::Array; }
  bool IsObject() const { return Type() == Kind::Object; }

  // The value as its kind; calling one for another kind is a programming error
  // (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const std::vector<Value>& Elements() const { return std::get<std::vector<Value>>(v_); }
  const std::vector<Member>& Members() const { return std::get<std::vector<Member>>(v_); }

  // The member named key (exactly), appended as null when absent; a null value becomes
  // an empty object first. For building documents.
  Value& operator[](std::string_view key);
  // Appends to an array; a null value becomes an empty array first.
  void Append(Value v);

  // The text of the value: compact with indent < 0, else one member or element a line,
  // indented by indent spaces a level. Strings are written as UTF-8 with bytes that are
  // not UTF-8 replaced by U+FFFD; a non-finite Float is written as null.
  std::string Dump(int indent = -1) const;

  // Equal kinds and values, members in the same order; an Int and a Uint are equal when
  // their numbers are (1 built from an int equals 1 read from text).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class parser;
  // Alternatives in the order of Kind.
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, std::vector<Value>,
               std::vector<Member>>
      v_;
};

// "json: trailing data after JSON value": something other than white space follows
// the value.
extern const Error ErrTrailingData;

// "json: duplicate key": an object holds one key twice (ParseUniqueKeys).
extern const Error ErrDuplicateKey;

// Parses exactly one JSON value from text (one leading UTF-8 byte-order mark is
// skipped). Fails on malformed input, on anything but white space after the value
// ("trailing data after JSON value"), on more than maxBytes bytes, and on nesting deeper
// than maxDepth.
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
std::string Compact(const Value& v);
// Indented with two spaces, keys in the order given.
std::string Indented(const Value& v);

}  // namespace base::json
