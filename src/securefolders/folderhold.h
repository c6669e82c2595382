// Holding a folder in place while files inside it are removed or written: a folder a
// standard user once could change must not be renamed, deleted or turned into a link
// between its check and the use of the path through it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace securefolders {

// While alive, the held folder stays the folder it was (Windows: it is open as itself,
// sharing read only, so nobody can open it to rename, delete or rewrite it). Nothing
// is held on platforms without such sharing rules.
class FolderHold {
 public:
  virtual ~FolderHold() = default;
};

// Holds path, which must be a plain folder (not a link or other reparse point):
// "%q is a reparse point or not a directory"; an open failure is returned as it is.
//
//   auto hold = securefolders::HoldFolder(stateDir);
//   if (!hold) return hold.error();
base::Result<std::unique_ptr<FolderHold>> HoldFolder(const std::string& path);

}  // namespace securefolders
