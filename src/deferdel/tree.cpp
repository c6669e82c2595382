// The breadth-first walk that decides what of a tree may be queued, and the queuing.
#include "deferdel/tree.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "base/casefold.h"
#include "base/fmt.h"

namespace deferdel {

bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case '\0':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool within(const std::string& dir, const std::string& path) {
  auto d = parsePath(dir);
  auto p = parsePath(path);
  if (!d || !p || d->segs.empty() || d->drive != p->drive || p->segs.size() <= d->segs.size()) return false;
  for (size_t i = 0; i < d->segs.size(); ++i) {
    if (!base::SameNameUnits(d->segs[i], p->segs[i])) return false;
  }
  return true;
}

base::Error rootIsPlain(const WPath& parent, const WPath& root, const ReadDirFunc& readDir) {
  // The root's own entry in its parent's listing, as the listing reports it: the
  // walk below trusts the entries it lists, so a root that is a link would queue
  // whatever it points at. Checked after the parent is proved admin-only, so the
  // answer cannot change before the walk.
  const std::string rootText = root.String(), parentText = parent.String();
  auto entries = readDir(parentText);
  if (!entries) {
    return base::Errorf("deferdel: cannot tell whether %s is a reparse point: %w", rootText, entries.error());
  }
  for (const Entry& e : *entries) {
    if (!base::SameNameUnits(e.Name, root.segs.back())) continue;
    if (e.Reparse)
      return base::New("deferdel: \"" + rootText + "\" is a reparse point: nothing is queued through it");
    if (!e.Dir) return base::New("deferdel: \"" + rootText + "\" is not a directory");
    return base::Error::success();
  }
  return base::New("deferdel: \"" + rootText + "\" is not in the listing of " + parentText);
}

std::vector<Node> removeNode(std::vector<Node> nodes, const std::string& path) {
  std::erase_if(nodes, [&](const Node& n) { return n.path.String() == path; });
  return nodes;
}

base::Result<ScheduleReport> ScheduleTree(const std::string& installDir, const std::string& root,
                                          const ReadDirFunc& readDir, const UserWritableFunc& userWritable,
                                          const ScheduleFunc& schedule, int max, const base::LogFunc& logf) {
  auto log = [&](const std::string& line) {
    if (logf) logf(line);
  };
  if (base::Error err = ValidInstallDir(installDir)) return err;
  if (!Owns(installDir, root)) {
    return base::New("deferdel: \"" + root + "\" is not inside the install tree of \"" + installDir + "\"");
  }
  if (max < 1) return base::New("deferdel: Max must be > 0 (an unset cap is not 'unlimited')");
  if (!readDir || !userWritable || !schedule) {
    return base::New("deferdel: ReadDir, UserWritable and Schedule are required");
  }

  const WPath top = *parsePath(root);
  WPath parent = top;
  parent.segs.pop_back();
  // A user who can write the parent could swap the root for a link after the walk;
  // one who can write the root could plant entries in it. Either makes every queued
  // path untrustworthy, so nothing is queued.
  const WPath* chain[] = {&parent, &top};
  for (const WPath* p : chain) {
    std::string text = p->String();
    auto writable = userWritable(text);
    if (!writable) return base::Errorf("deferdel: cannot prove %s is admin-only: %w", text, writable.error());
    if (*writable) return base::New("deferdel: \"" + text + "\" is writable by a standard user");
    if (p == &parent) {
      if (base::Error err = rootIsPlain(parent, top, readDir)) return err;
    }
  }

  ScheduleReport rep;
  std::unordered_set<std::string> visited{base::UpperUnits(top.String())};
  int count = 1;  // the root
  std::vector<Node> dirs{{top, 0}};
  std::deque<Node> walk{{top, 0}};
  std::vector<std::string> files;

  while (!walk.empty() && !rep.Truncated) {
    Node cur = walk.front();
    walk.pop_front();
    const std::string curText = cur.path.String();
    auto entries = readDir(curText);
    if (!entries) {
      log(base::Sprintf("[deferdel] cannot list %s: %v", curText, entries.error()));
      rep.Skipped.push_back(curText);
      // Its unlisted content would make its deletion fail anyway.
      dirs = removeNode(std::move(dirs), curText);
      continue;
    }
    for (const Entry& e : *entries) {
      if (!safeName(e.Name)) {
        rep.Skipped.push_back(curText + "\\" + e.Name);
        continue;
      }
      WPath child = cur.path;
      child.segs.push_back(e.Name);
      std::string childText = child.String();
      if (!visited.insert(base::UpperUnits(childText)).second) continue;
      if (e.Reparse) {
        rep.ReparsePoints.push_back(childText);
        log(base::Sprintf("[deferdel] %s is a reparse point: not followed, not scheduled", childText));
        continue;
      }
      if (e.Dir) {
        auto writable = userWritable(childText);
        if (!writable || *writable) {
          rep.Skipped.push_back(childText);
          log(base::Sprintf("[deferdel] %s is not provably admin-only (writable=%v err=%v): not expanded",
                            childText, writable.ok() && *writable,
                            writable.ok() ? base::Error::success() : writable.error()));
          continue;
        }
      }
      if (count >= max) {
        rep.Truncated = true;
        break;
      }
      ++count;
      if (e.Dir) {
        Node n{std::move(child), cur.depth + 1};
        dirs.push_back(n);
        walk.push_back(std::move(n));
      } else {
        files.push_back(std::move(childText));
      }
    }
  }
  rep.FilesFound = static_cast<int>(files.size());

  // A directory is deleted at the next start only when it is empty by then.
  std::stable_sort(dirs.begin(), dirs.end(), [](const Node& a, const Node& b) { return a.depth > b.depth; });

  auto queue = [&](const std::string& path, int& okCount) {
    if (base::Error err = schedule(path)) {
      ++rep.Failed;
      log(base::Sprintf("[deferdel] reboot-delete of %s failed: %v", path, err));
      return;
    }
    ++okCount;
  };
  for (const std::string& f : files) queue(f, rep.Files);
  for (const Node& d : dirs) queue(d.path.String(), rep.Dirs);
  return rep;
}

}  // namespace deferdel
