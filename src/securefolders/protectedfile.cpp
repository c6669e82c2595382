// The judgement of an opened protected file.
#include "securefolders/protectedfile.h"

#include "base/fmt.h"

namespace securefolders {

// With ShapeIsError set, a directory or a link count other than 1 ends in an error before the
// verdict, while a reparse point alone still gives plain false.
base::Result<bool> PlainFile(const std::string& path, const FileShape& shape,
                             const ProtectedReadRules& rules) {
  if (rules.ShapeIsError) {
    if (shape.Directory) return base::Errorf("%s is a directory", path);
    if (shape.Links != 1) return base::Errorf("%s has %d hard links, want 1", path, shape.Links);
  }
  return !(shape.Directory || shape.Reparse || shape.Links != 1 || shape.BehindReparse);
}

}  // namespace securefolders
