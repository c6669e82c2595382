// Queuing a whole tree for deletion at the next start. The deletions run later with
// full system rights, so only what provably cannot have been planted by a standard
// user is queued: paths inside the install tree, under directories only the trusted
// owners can write, never through or at a reparse point, at most a capped number,
// files first, then directories deepest first, the root last.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "deferdel/pending.h"

namespace deferdel {

// One directory-listing entry.
struct Entry {
  std::string Name;
  bool Dir = false;      // a directory
  bool Reparse = false;  // a reparse point of any kind (junction, link, mount point)
};

// A directory to queue and its depth below the root of the walk (0 for the root).
struct Node {
  WPath path;
  int depth = 0;
};

// The outcome of one tree scheduling.
struct ScheduleReport {
  int Files = 0;                           // files queued
  int Dirs = 0;                            // directories queued
  int Failed = 0;                          // paths whose queuing failed
  bool Truncated = false;                  // the walk stopped at the cap
  int FilesFound = 0;                      // files collected for queuing
  std::vector<std::string> ReparsePoints;  // found and left alone
  // Not queued: directories whose listing failed, directories not provably
  // admin-only (with everything below them), entries with unsafe names.
  std::vector<std::string> Skipped;
};

using ReadDirFunc = std::function<base::Result<std::vector<Entry>>(const std::string& dir)>;
// Whether a principal other than the trusted owners can change the object.
using UserWritableFunc = std::function<base::Result<bool>(const std::string& path)>;
// Queues one path for deletion at the next start.
using ScheduleFunc = std::function<base::Error(const std::string& path)>;

// The length of the system's queue that one tree may take: the root included.
inline constexpr int kMaxScheduled = 3000;

// Queues root (inside the install tree of installDir) and what lies below it, walking
// breadth first. Refused with nothing queued: the ValidInstallDir error;
// `deferdel: "<root>" is not inside the install tree of "<installDir>"`; "deferdel:
// Max must be > 0 (an unset cap is not 'unlimited')"; "deferdel: ReadDir,
// UserWritable and Schedule are required"; "deferdel: cannot prove %s is admin-only:
// %w" and `deferdel: "<dir>" is writable by a standard user` for the parent of root or
// root itself; from rootIsPlain, a root that is a reparse point, not a directory, or
// not in its parent's listing. Everything met during the walk is logged through logf (may be empty)
// and counted in the report; single failures do not fail the call.
//
//   auto r = deferdel::ScheduleTree(dir, dir, deferdel::OSReadDir, deferdel::UserWritable,
//                                   deferdel::ScheduleDeleteOnReboot, deferdel::kMaxScheduled, log);
base::Result<ScheduleReport> ScheduleTree(const std::string& installDir, const std::string& root,
                                          const ReadDirFunc& readDir, const UserWritableFunc& userWritable,
                                          const ScheduleFunc& schedule, int max, const base::LogFunc& logf);

// Whether a listed name may be joined to its directory and queued: not empty, "."
// or "..", not ending in "." or " " (Windows would open a different entry), and
// without \ / : * ? " < > | or a zero character.
bool safeName(std::string_view name);

// Whether path lies strictly below dir (a drive path with at least one segment),
// segments compared as the file system compares names (base::SameNameUnits).
bool within(const std::string& dir, const std::string& path);

// Whether root, as its parent's listing (readDir of parent) shows it, is a plain
// directory: `deferdel: "<root>" is a reparse point: nothing is queued through it`,
// `deferdel: "<root>" is not a directory`, `deferdel: "<root>" is not in the listing
// of <parent>`, "deferdel: cannot tell whether %s is a reparse point: %w".
base::Error rootIsPlain(const WPath& parent, const WPath& root, const ReadDirFunc& readDir);

// nodes without those whose path text is exactly path.
std::vector<Node> removeNode(std::vector<Node> nodes, const std::string& path);

}  // namespace deferdel
