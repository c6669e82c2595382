// The installer's share of the system's pending file-rename list: which paths belong
// to an install tree, and the purge of exactly those entries before a new install, so
// that deletes queued by an earlier uninstall cannot hit the new tree at the next start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "deferdel/resolve.h"

namespace deferdel {

// An absolute path on a drive letter: the upper-case letter and the segments below
// the root in their given case, never empty, "." or "..".
struct WPath {
  char drive = 0;
  std::vector<std::string> segs;
  // "C:\a\b"; the root alone is "C:\".
  std::string String() const;
};

// A drive path from text: both slashes separate, empty and "." segments are skipped,
// ".." drops the last segment (at the root it is ignored). UNC, device and relative
// paths are not drive paths.
//
//   parsePath("c:/Program Files/Other/../Kestrova")  // C:\Program Files\Kestrova
std::optional<WPath> parsePath(std::string_view text);

// Success when dir is a drive path below a drive root; else
// `deferdel: install dir "<dir>" is not an absolute drive path` or `... is a drive root`.
base::Error ValidInstallDir(const std::string& dir);

// Whether path lies in the install tree of installDir: beside it (same parent,
// compared as the file system compares names, base::SameNameUnits) under one of its
// owned names (ownedName), or below one.
//
//   Owns("C:\\Program Files\\Kestrova", "c:\\program files\\kestrova.staging.2\\a.dll")  // true
//   Owns("C:\\Program Files\\Kestrova", "C:\\Program Files\\Kestrova.netfx\\x")           // false
bool Owns(const std::string& installDir, const std::string& path);

// Whether name is one of the installer's names for base (both lower-cased): base
// itself, base.old / .failed / .staging, those with "." and digits, base.staging-
// and anything, base. and digits (rotation slots). Nothing else: not "base.", not
// "base.old.", not base.netfx or base.apply.lock.
bool ownedName(std::string_view base, std::string_view name);

// Whether path lies in a rotation slot of the install tree's stale directories
// (base.staging.N, base.old.N, base.failed.N, or below one). Such a slot never becomes
// an install again: its queued deletes are the only thing that removes it, so the purge
// keeps them.
bool inRotatedSlot(const std::string& installDir, const std::string& path);

// The path inside one list entry: one leading "!", then "*" with its digits, then a
// "\??\" or "\\?\" prefix are dropped.
std::string pendingPath(std::string_view entry);

// FilterPending's outcome.
struct Filtered {
  std::vector<std::string> kept;  // the entries left, in order, exactly as they were
  int removed = 0;                // operations dropped (a pair, or the unpaired tail)
  base::Error err;                // an invalid install dir (entries then unchanged)
  // Kept entries in an alias form that could not be resolved (their path text).
  std::vector<std::string> unresolved;
};

// Drops every source/target pair in which either side is owned by installDir, and
// an owned unpaired last entry; everything else keeps its order and text. A side is
// owned when its text is, or when the path resolve maps it to is (an alias of the
// tree); an alias that cannot be resolved is kept and listed in unresolved. A plain
// delete (empty target) inside a rotated slot (inRotatedSlot) is kept. Filtering a
// filtered list removes nothing more, so a second purge is cheap and writes nothing.
Filtered FilterPending(const std::vector<std::string>& entries, const std::string& installDir,
                       const PathResolver& resolve = SystemResolver());

// The list could not be read: "deferdel: read pending deletes: <Err>", unwrapping to Err.
class ReadError : public base::ErrorNode {
 public:
  explicit ReadError(base::Error err) : Err(std::move(err)) {}
  std::string message() const override { return "deferdel: read pending deletes: " + Err.message(); }
  std::vector<base::Error> unwrap() const override { return {Err}; }
  base::Error Err;
};

// The seams over the system list (both required): the registry binding below in
// production, a vector in tests.
using PendingReader = std::function<base::Result<std::vector<std::string>>()>;
using PendingWriter = std::function<base::Error(const std::vector<std::string>&)>;

// Removes installDir's entries from the list: the number of operations removed. The
// list is written only when something was removed. Failures: the ValidInstallDir
// error; a ReadError; "deferdel: rewrite pending deletes (%d of ours): %w".
// Unresolved aliases are logged through logf (may be empty): "[deferdel] pending
// reboot-delete of %s names an alias that cannot be resolved: kept".
base::Result<int> Purge(const PendingReader& read, const PendingWriter& write, const std::string& installDir,
                        const PathResolver& resolve = SystemResolver(), const base::LogFunc& logf = {});

// Purge for an install: an unreadable list is logged ("[deferdel] cannot read the
// pending reboot-deletes, continuing: %v") and not an error; other failures are
// returned; removed entries are logged. logf may be empty.
//
//   if (auto err = deferdel::PurgeForSetup(deferdel::ReadPendingDeletes, deferdel::WritePendingDeletes,
//                                          dir, log)) return err;
base::Error PurgeForSetup(const PendingReader& read, const PendingWriter& write,
                          const std::string& installDir, const base::LogFunc& logf,
                          const PathResolver& resolve = SystemResolver());

#ifdef _WIN32
// PendingFileRenameOperations under HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager as a list of strings. A missing value is an empty list; a value of another
// type is an error. Strings that are not valid UTF-16 (a lone surrogate) survive a
// read and a write unchanged.
base::Result<std::vector<std::string>> ReadPendingDeletes();
// Writes the list as the multi-string value; an empty list deletes the value (a
// missing value counts as deleted).
base::Error WritePendingDeletes(const std::vector<std::string>& list);
#endif

}  // namespace deferdel
