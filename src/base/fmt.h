// Exact text formatting: Sprintf with the verbs every log line and error text uses
// (%q %v %+v %w %s %d %x %X %t, widths and flags), Go-compatible output, and Errorf.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// Durations are nanosecond counts and print in the compact form (250ms, 1.5s, 1m0s).
using Duration = std::chrono::nanoseconds;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ns;

// The compact duration text: "0s", "250ms", "1.5s", "1m0s", "2h3m4.5s", "1µs".
std::string FormatDuration(Duration d);

// Go's %q of a string: double-quoted, \" \\ \n \t escapes, \x.. / \u.... for
// non-printable characters and invalid bytes, printable Unicode kept.
std::string Quote(std::string_view s);

class RecordWriter;
struct FmtArg;

// A type that prints as a record ({a b} for %v, {Name:a Other:b} for %+v) has
//   void describe(base::RecordWriter& w) const { w.field("Name", Name); ... }
template <class T>
concept Describable = requires(const T& t, RecordWriter& w) { t.describe(w); };

// A type that has its own text (used by %v and %s) has  std::string String() const.
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One formatting argument, converted from the caller's value.
struct FmtArg {
  enum class Kind { Bool, Int, Uint, Float, Str, Err, Dur, Record, List, Stringer };
  Kind kind = Kind::Str;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int floatBits = 64;
  std::string s;  // Str, Stringer text
  Error e;
  Duration d{0};
  std::function<void(RecordWriter&)> record;
  std::vector<FmtArg> list;
  const char* typeName = "";

  // Out of line: every Sprintf and Errorf instantiation builds and destroys these, and
  // inlined copies of the members' clean-up would repeat in each of them.
  FmtArg();
  FmtArg(const FmtArg&);
  FmtArg(FmtArg&&) noexcept;
  FmtArg& operator=(const FmtArg&);
  FmtArg& operator=(FmtArg&&) noexcept;
  ~FmtArg();
};

class RecordWriter {
 public:
  template <class T>
  void field(std::string name, const T& value);
  std::vector<std::pair<std::string, FmtArg>> fields;
};

FmtArg ToFmtArg(bool v);
FmtArg ToFmtArg(const std::string& v);
FmtArg ToFmtArg(std::string_view v);
FmtArg ToFmtArg(const char* v);
FmtArg ToFmtArg(const Error& v);
FmtArg ToFmtArg(Duration v);
FmtArg ToFmtArg(double v);
FmtArg ToFmtArg(float v);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
FmtArg ToFmtArg(T v) {
  FmtArg a;
  if constexpr (std::is_signed_v<T>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
    a.typeName = "int";
  } else {
    a.kind = FmtArg::Kind::Uint;
    a.u = static_cast<uint64_t>(v);
    a.typeName = "uint";
  }
  return a;
}

template <class T>
  requires std::is_enum_v<T>
FmtArg ToFmtArg(T v) {
  return ToFmtArg(static_cast<std::underlying_type_t<T>>(v));
}

template <class Rep, class Period>
  requires(!std::is_same_v<std::chrono::duration<Rep, Period>, Duration>)
FmtArg ToFmtArg(std::chrono::duration<Rep, Period> v) {
  return ToFmtArg(std::chrono::duration_cast<Duration>(v));
}

template <Describable T>
  requires(!Stringer<T>)
FmtArg ToFmtArg(const T& v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Record;
  a.record = [&v](RecordWriter& w) { v.describe(w); };
  a.typeName = "record";
  return a;
}

template <Stringer T>
FmtArg ToFmtArg(const T& v) {
  FmtArg a;
  a.kind = FmtArg::Kind::Stringer;
  a.s = v.String();
  a.typeName = "stringer";
  return a;
}

template <class T>
FmtArg ToFmtArg(const std::vector<T>& v) {
  FmtArg a;
  a.kind = FmtArg::Kind::List;
  a.typeName = "list";
  for (const auto& x : v) a.list.push_back(ToFmtArg(x));
  return a;
}

template <class T>
void RecordWriter::field(std::string name, const T& value) {
  fields.emplace_back(std::move(name), ToFmtArg(value));
}

namespace detail {
// Formats; the indexes of arguments consumed by %w are appended to wrapped.
std::string format(std::string_view fmt, std::span<const FmtArg> args, std::vector<size_t>* wrapped);
// Errorf's work after its arguments are converted.
Error errorf(std::string_view fmt, std::span<const FmtArg> args);
}  // namespace detail

// Formats like Go's fmt.Sprintf for the supported verbs.
//   Sprintf("stale dir %q could not be cleared: %w", path, err)
// The templates only convert their arguments; the formatting itself is one function.
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> v{ToFmtArg(args)...};
  return detail::format(fmt, v, nullptr);
}

// Builds an error whose text is Sprintf's; every Error given to a %w stays reachable
// through Is and As.
//   return base::Errorf("install: extract payload: %w", err);
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> v{ToFmtArg(args)...};
  return detail::errorf(fmt, v);
}

}  // namespace base
