// Slash-separated paths cleaned the way Go's path.Clean cleans them, for comparing
// paths as text (Windows paths with their backslashes turned into slashes first).
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest lexical equivalent of path: one slash between elements, no "."
// elements, ".." removed together with the element before it (kept at the start of a
// relative path, dropped at the root), no trailing slash; "." for nothing.
//   CleanSlash("c:/a//x/../b/") == "c:/a/b"
std::string CleanSlash(std::string_view path);

}  // namespace base
