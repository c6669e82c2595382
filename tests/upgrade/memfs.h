// An in-memory file system for the swap engine, with Windows' rules (names compare
// without regard to case; a directory holding an open file cannot be renamed) and
// failures injected per operation and path.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "host/fs.h"
#include "upgrade/swap.h"

namespace testutil {

class MemFS : public upgrade::FS {
 public:
  static constexpr int kAlways = -1;

  MemFS() { nodes_[key("C:\\")] = {"C:\\", true, ""}; }

  // Building the tree: parents are created as needed.
  void Dir(const std::string& path) {
    std::string p = base::winpath::Clean(path);
    if (nodes_.count(key(p))) return;
    Dir(base::winpath::Dir(p));
    nodes_[key(p)] = {p, true, ""};
  }
  void File(const std::string& path, const std::string& data) {
    std::string p = base::winpath::Clean(path);
    Dir(base::winpath::Dir(p));
    nodes_[key(p)] = {p, false, data};
  }

  // The next `times` calls of op ("Mkdir", "ReadDir", "Remove", "RemoveAll", "Rename" by
  // its from path, "Stat") on path fail; kAlways for every call.
  void Fail(const std::string& op, const std::string& path, int times = kAlways) {
    rules_.push_back({op, key(base::winpath::Clean(path)), times});
  }
  // A foreign process holds the file open: the file cannot be renamed or removed, and no
  // directory above it can be renamed.
  void Hold(const std::string& path) { held_.push_back(key(base::winpath::Clean(path))); }
  void Release(const std::string& path) {
    held_.erase(std::remove(held_.begin(), held_.end(), key(base::winpath::Clean(path))), held_.end());
  }

  // Every call so far, as "Op path" or "Rename from → to".
  const std::vector<std::string>& Calls() const { return calls_; }
  size_t Count(const std::string& call) const { return std::count(calls_.begin(), calls_.end(), call); }

  // The tree under path (excluded): relative path → "dir" or the file's data; empty when
  // path does not exist (or is empty).
  std::map<std::string, std::string> Tree(const std::string& path) const {
    std::map<std::string, std::string> out;
    std::string prefix = key(base::winpath::Clean(path)) + "\\";
    for (const auto& [k, n] : nodes_) {
      if (k.rfind(prefix, 0) == 0) out[n.path.substr(prefix.size())] = n.dir ? "dir" : n.data;
    }
    return out;
  }
  bool Exists(const std::string& path) const { return nodes_.count(key(base::winpath::Clean(path))) > 0; }

  base::Error Mkdir(const std::string& path) override {
    std::string p = base::winpath::Clean(path);
    if (auto err = call("Mkdir", p, "Mkdir " + p)) return err;
    if (nodes_.count(key(p)))
      return pathErr("mkdir", p, 183, "Cannot create a file when that file already exists.");
    if (!isDir(base::winpath::Dir(p)))
      return pathErr("mkdir", p, 3, "The system cannot find the path specified.");
    nodes_[key(p)] = {p, true, ""};
    return base::Error::success();
  }

  base::Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    std::string p = base::winpath::Clean(path);
    if (auto err = call("ReadDir", p, "ReadDir " + p)) return err;
    if (!isDir(p)) return pathErr("readdir", p, 3, "The system cannot find the path specified.");
    std::vector<std::string> names;
    for (const auto& [k, n] : nodes_) {
      if (k != key(p) && parentKey(k) == key(p)) names.push_back(base::winpath::Base(n.path));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  base::Error Remove(const std::string& path) override {
    std::string p = base::winpath::Clean(path);
    if (auto err = call("Remove", p, "Remove " + p)) return err;
    auto it = nodes_.find(key(p));
    if (it == nodes_.end()) return pathErr("remove", p, 2, "The system cannot find the file specified.");
    if (heldAt(key(p))) return pathErr("remove", p, 32, "being used by another process");
    if (!children(key(p)).empty()) return pathErr("remove", p, 145, "The directory is not empty.");
    nodes_.erase(it);
    return base::Error::success();
  }

  base::Error RemoveAll(const std::string& path) override {
    std::string p = base::winpath::Clean(path);
    if (auto err = call("RemoveAll", p, "RemoveAll " + p)) return err;
    // Held files and the directories above them stay; everything else goes.
    base::Error first;
    std::vector<std::string> keys;
    for (const auto& [k, n] : nodes_) {
      if (k == key(p) || k.rfind(key(p) + "\\", 0) == 0) keys.push_back(k);
    }
    for (const std::string& k : keys) {
      if (heldUnder(k)) {
        if (!first) first = pathErr("unlinkat", nodes_[k].path, 32, "being used by another process");
        continue;
      }
      nodes_.erase(k);
    }
    return first;
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    std::string f = base::winpath::Clean(from), t = base::winpath::Clean(to);
    if (auto err = call("Rename", f, "Rename " + f + " → " + t, t)) return err;
    if (!nodes_.count(key(f))) return linkErr(f, t, 2, "The system cannot find the file specified.");
    if (heldUnder(key(f))) return linkErr(f, t, 5, "Access is denied.");
    auto dst = nodes_.find(key(t));
    if (dst != nodes_.end() && (dst->second.dir || nodes_[key(f)].dir)) {
      return linkErr(f, t, 183, "Cannot create a file when that file already exists.");
    }
    if (!isDir(base::winpath::Dir(t))) return linkErr(f, t, 3, "The system cannot find the path specified.");
    std::map<std::string, Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == key(f) || it->first.rfind(key(f) + "\\", 0) == 0) {
        Node n = it->second;
        n.path = t + n.path.substr(f.size());
        moved[key(n.path)] = n;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [k, n] : moved) nodes_[k] = n;
    return base::Error::success();
  }

  base::Result<upgrade::PathState> Stat(const std::string& path) override {
    std::string p = base::winpath::Clean(path);
    if (auto err = call("Stat", p, "")) return err;
    auto it = nodes_.find(key(p));
    if (it == nodes_.end()) return upgrade::PathState{};
    return upgrade::PathState{true, it->second.dir};
  }

 private:
  struct Node {
    std::string path;
    bool dir = false;
    std::string data;
  };
  struct Rule {
    std::string op;
    std::string path;
    int times;
  };

  static std::string key(const std::string& p) { return base::winpath::ToLowerASCII(p); }
  // The root is its own parent; callers skip it.
  static std::string parentKey(const std::string& k) { return base::winpath::Dir(k); }
  bool isDir(const std::string& p) const {
    auto it = nodes_.find(key(p));
    return it != nodes_.end() && it->second.dir;
  }
  std::vector<std::string> children(const std::string& k) const {
    std::vector<std::string> out;
    for (const auto& [c, n] : nodes_) {
      if (c != k && parentKey(c) == k) out.push_back(c);
    }
    return out;
  }
  bool heldAt(const std::string& k) const { return std::find(held_.begin(), held_.end(), k) != held_.end(); }
  // A held file is k itself or lies below k.
  bool heldUnder(const std::string& k) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const std::string& h) { return h == k || h.rfind(k + "\\", 0) == 0; });
  }

  // Records the call (Stat calls are not recorded: the engine asks freely) and applies
  // an injected failure.
  base::Error call(const std::string& op, const std::string& p, const std::string& text,
                   const std::string& to = "") {
    if (!text.empty()) calls_.push_back(text);
    for (Rule& r : rules_) {
      if (r.op == op && r.path == key(p) && r.times != 0) {
        if (r.times > 0) --r.times;
        base::Error sys = base::Make<base::SysError>(32, "injected failure");
        if (op == "Rename") return base::Make<host::LinkError>("rename", p, to, sys);
        return base::MakePathError(base::winpath::ToLowerASCII(op), p, sys);
      }
    }
    return base::Error::success();
  }
  static base::Error pathErr(const std::string& op, const std::string& p, uint32_t code,
                             const std::string& text) {
    return base::MakePathError(op, p, base::Make<base::SysError>(code, text));
  }
  static base::Error linkErr(const std::string& f, const std::string& t, uint32_t code,
                             const std::string& text) {
    return base::Make<host::LinkError>("rename", f, t, base::Make<base::SysError>(code, text));
  }

  std::map<std::string, Node> nodes_;
  std::vector<Rule> rules_;
  std::vector<std::string> held_;
  std::vector<std::string> calls_;
};

}  // namespace testutil
