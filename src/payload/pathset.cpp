// The set of paths an extraction has placed or implied, compared the way Windows
// compares names, so that no two entries land on the same file.
#include "base/fmt.h"
#include "payload/internal.h"

namespace payload {

// Checks the parents from the outermost in, then the name itself. For "a/b/c.txt" in an empty set,
// newParents is "a", "a/b". Nodes added before a refusal stay in the set, so it should not be
// reused after an error.
base::Result<PathSet::Added> PathSet::add(const std::string& name, bool isDir) {
  Added out;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    std::string prefix = name.substr(0, slash);
    std::string folded = foldName(prefix);
    auto it = nodes_.find(folded);
    if (it != nodes_.end()) {
      // Equal folded keys with different spellings are refused even for parents: "docs/b" fails
      // after "Docs/a".
      if (it->second.exact != prefix) {
        return base::Errorf("%w: %q differs only in case from %q", ErrRefusedEntryPath, prefix,
                            it->second.exact);
      }
      if (!it->second.dir) {
        return base::Errorf("%w: %q is below the file entry %q", ErrRefusedEntryPath, name, prefix);
      }
      continue;
    }
    nodes_.emplace(std::move(folded), PathNode{prefix, true, false});
    out.newParents.push_back(std::move(prefix));
  }
  std::string folded = foldName(name);
  auto it = nodes_.find(folded);
  if (it == nodes_.end()) {
    nodes_.emplace(std::move(folded), PathNode{name, isDir, true});
    return out;
  }
  PathNode& known = it->second;
  if (known.exact != name) {
    return base::Errorf("%w: %q differs only in case from %q", ErrRefusedEntryPath, name, known.exact);
  }
  // Lets a directory's own entry follow its children once. Marking it explicit makes a second such
  // entry fail as a duplicate.
  if (known.dir && !known.isExplicit && isDir) {
    known.isExplicit = true;
    out.alreadyImplied = true;
    return out;
  }
  return base::Errorf("%w: %q appears twice", ErrRefusedEntryPath, name);
}

}  // namespace payload
