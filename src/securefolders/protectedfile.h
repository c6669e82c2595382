// Reading a file that a privileged program wrote into a protected folder, without
// trusting anything a standard user could have put on the way: the file is opened as
// itself (a link is never followed), judged by its handle (a directory, a reparse point
// or a second hard link could be changed from an unprotected folder), and only then
// read for its owner and first bytes. The owner is for the caller to judge
// (AdminOwner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace securefolders {

// What was read. With NotPlain set neither owner nor data was read.
struct ProtectedFile {
  bool Exists = false;
  std::string Data;   // at most the caller's limit
  std::string Owner;  // SID string, e.g. "S-1-5-18"
  // It, its folder or the folder's parent is a reparse point, or (unless the caller
  // counts that as an error) it is a directory or has more than one link.
  bool NotPlain = false;
};

// How a caller treats a file that is missing or is no single plain file.
struct ProtectedReadRules {
  // A missing file (or folder) is an error ("open %s: %w"); otherwise it reads as
  // Exists false, NotPlain when a reparse point was found on the way.
  bool MissingIsError = false;
  // A directory ("%s is a directory") or a link count other than 1 ("%s has %d hard
  // links, want 1") is an error; otherwise it reads as NotPlain.
  bool ShapeIsError = false;
};

// What the handle of the opened file says, and what lies on the way to it.
struct FileShape {
  bool BehindReparse = false;  // its folder or the folder's parent is a reparse point
  bool Directory = false;
  bool Reparse = false;  // the entry itself is a reparse point
  uint32_t Links = 1;
};

// Whether the opened file at path may be read: true for a plain file with one link on
// a path without reparse points, false for NotPlain; the rules' errors otherwise.
base::Result<bool> PlainFile(const std::string& path, const FileShape& shape,
                             const ProtectedReadRules& rules);

#ifdef _WIN32
// Reads at most limit bytes of path and its owner as above. Failures besides the
// rules': the reparse check's error as it is, "open %s: %w", "stat %s: %w", "owner of
// %s: %w", "read %s: %w".
//
//   auto f = securefolders::ReadProtectedFile(path, 4097, {});
base::Result<ProtectedFile> ReadProtectedFile(const std::string& path, size_t limit,
                                              const ProtectedReadRules& rules);
#endif

}  // namespace securefolders
