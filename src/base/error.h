// Error values: the one failure currency of the program (nullable Error, Result<T>,
// sentinels by identity, typed errors found through the wrap chain, Join, Errorf).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace base {

class Error;

// One node of an error chain. Typed errors derive from it and add fields; the chain
// is walked through unwrap(), which a join answers with all of its members.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  virtual std::vector<Error> unwrap() const;
};

// A nullable, cheaply copied error. A default-constructed Error means success.
//
//   base::Error err = doThing();
//   if (err) return base::Errorf("install: extract payload: %w", err);
//   if (base::Is(err, ErrLockHeld)) ...
//   if (auto b = base::As<BlockedError>(err)) use(b->Holders);
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  static Error success() { return Error(); }

  // True when this is a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; "<nil>" for success, as the formatter prints it.
  std::string message() const;

  // Identity: two Errors are equal when they are the same node (sentinels).
  bool operator==(const Error& o) const { return node_ == o.node_; }
  bool operator!=(const Error& o) const { return node_ != o.node_; }

  const std::shared_ptr<const ErrorNode>& node() const { return node_; }

  // Marks a deliberately ignored outcome.
  void ignore() const {}

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed text (what Go's errors.New makes).
Error New(std::string text);

// Makes a typed error: auto e = base::Make<BlockedError>(fields...).
template <class T, class... A>
Error Make(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// Reports whether target is err or any error reachable through its wrap chain.
bool Is(const Error& err, const Error& target);

// The first node of type T in the chain (depth first, joins in order), or null.
template <class T>
std::shared_ptr<const T> As(const Error& err);

// Joins errors, dropping successes; success when all are. The text is the members'
// texts on separate lines; each member stays reachable for Is and As.
Error Join(std::vector<Error> errs);
template <class... E>
Error Join(const Error& a, const E&... rest) {
  return Join(std::vector<Error>{a, rest...});
}

// A value or an error. Never both; an Error given to it must be a failure.
//
//   base::Result<std::string> r = readName();
//   if (!r) return r.error();
//   use(*r);
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (!err_) throw std::logic_error("Result constructed from a success Error");
  }

  explicit operator bool() const { return err_.ok(); }
  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  T& checked() {
    if (!value_) throw std::logic_error("Result value read on failure: " + err_.message());
    return *value_;
  }
  std::optional<T> value_;
  Error err_;
};

namespace detail {
template <class T>
std::shared_ptr<const T> findAs(const Error& err, int depth) {
  if (!err || depth > 100) return nullptr;
  if (auto t = std::dynamic_pointer_cast<const T>(err.node())) return t;
  for (const Error& inner : err.node()->unwrap()) {
    if (auto t = findAs<T>(inner, depth + 1)) return t;
  }
  return nullptr;
}
}  // namespace detail

template <class T>
std::shared_ptr<const T> As(const Error& err) {
  return detail::findAs<T>(err, 0);
}

// A node that prefixes context to one wrapped error, for code that builds its text
// itself. Errorf is the usual way to wrap.
class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string text, std::vector<Error> wrapped)
      : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string message() const override { return text_; }
  std::vector<Error> unwrap() const override { return wrapped_; }

 private:
  std::string text_;
  std::vector<Error> wrapped_;
};

}  // namespace base
