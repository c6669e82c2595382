// Error values: plain errors, joins and the chain walk behind Is.
#include "base/error.h"

namespace base {

// Builds plain and joined errors and searches the tree they form. Each node lists its inner errors
// through unwrap(); the default returns none, which ends the walk there. Is compares nodes by
// identity on the way down, never by text.
std::vector<Error> ErrorNode::unwrap() const { return {}; }

std::string Error::message() const { return node_ ? node_->message() : "<nil>"; }

namespace {

class TextNode : public ErrorNode {
 public:
  explicit TextNode(std::string t) : text_(std::move(t)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class JoinNode : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].message();
    }
    return out;
  }
  std::vector<Error> unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

bool isAt(const Error& err, const Error& target, int depth) {
  // The root has depth 0, so a node nested more than 100 levels down counts as not found; this
  // bounds the recursion.
  if (!err || depth > 100) return false;
  if (err == target) return true;
  for (const Error& inner : err.node()->unwrap()) {
    if (isAt(inner, target, depth + 1)) return true;
  }
  return false;
}

}  // namespace

Error New(std::string text) { return Error(std::make_shared<const TextNode>(std::move(text))); }

bool Is(const Error& err, const Error& target) {
  // Needed because isAt answers false for an empty err.
  if (!target) return !err;
  return isAt(err, target, 0);
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // A single failure still gets its own JoinNode, so the result is not == to it; Is finds it.
  if (kept.empty()) return Error();
  return Error(std::make_shared<const JoinNode>(std::move(kept)));
}

}  // namespace base
