// The drive-path model, the install-tree test and the purge of the pending list.
#include "deferdel/pending.h"

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/winpath.h"

namespace deferdel {

namespace {

// Removes the operations that touch an install tree from a list of pending file operations and
// writes the rest back. Paths are parsed into a drive and segments, and a path belongs to the tree
// when its segment at the depth of the install directory is that directory's name or one of its
// derived names. Purge reads the list, has FilterPending sort it in pairs and writes only if
// something was removed; PurgeForSetup wraps it and lets an unreadable list pass. Reading, writing
// and resolving aliases are callbacks, so the decisions here are made on strings alone.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool startsWithFoldASCII(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::string WPath::String() const {
  std::string out;
  out += drive;
  out += ":\\";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '\\';
    out += segs[i];
  }
  return out;
}

std::optional<WPath> parsePath(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  // Only a full drive path gets through: "C:f" and UNC paths yield nullopt, and Owns therefore
  // treats them as foreign.
  if (s.size() < 3 || s[1] != ':' || s[2] != '\\') return std::nullopt;
  char d = s[0];
  if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
  if (d < 'A' || d > 'Z') return std::nullopt;
  WPath p;
  p.drive = d;
  std::string_view rest = std::string_view(s).substr(3);
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view seg = rest.substr(0, cut);
    // The last segment has no separator after it; npos + 1 would wrap to 0 and the loop would read
    // the same segment forever.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is ignored, as there is nothing above it. "c:/a/./b/../x" becomes drive
      // C with the segments "a" and "x".
      if (!p.segs.empty()) p.segs.pop_back();
      continue;
    }
    p.segs.emplace_back(seg);
  }
  return p;
}

base::Error ValidInstallDir(const std::string& dir) {
  // The directory is quoted exactly as given, without escapes, so that the text
  // names the same path the caller logged.
  auto p = parsePath(dir);
  if (!p) return base::New("deferdel: install dir \"" + dir + "\" is not an absolute drive path");
  // Owns takes the last segment as the name to match, so there must be one. "C:\a\.." is refused
  // here too, since parsing leaves it without segments.
  if (p->segs.empty()) return base::New("deferdel: install dir \"" + dir + "\" is a drive root");
  return base::Error::success();
}

namespace {

// base.old.N, base.failed.N or base.staging.N (lower-cased).
bool rotatedName(std::string_view base, std::string_view name) {
  std::string prefix = std::string(base) + ".";
  if (!startsWith(name, prefix)) return false;
  std::string_view suffix = name.substr(prefix.size());
  for (std::string_view numbered : {"old.", "failed.", "staging."}) {
    if (startsWith(suffix, numbered)) {
      std::string_view digits = suffix.substr(numbered.size());
      // allDigits accepts an empty string, so the length is tested first: with base "app",
      // "app.old.3" matches, but "app.old." and "app.old.3x" do not.
      return !digits.empty() && allDigits(digits);
    }
  }
  return false;
}

}  // namespace

bool ownedName(std::string_view base, std::string_view name) {
  if (name == base || rotatedName(base, name)) return true;
  std::string prefix = std::string(base) + ".";
  if (!startsWith(name, prefix)) return false;
  std::string_view suffix = name.substr(prefix.size());
  // These forms without a number belong to the tree but are no rotated slots, so FilterPending
  // does not spare their deletes.
  if (suffix == "old" || suffix == "failed" || suffix == "staging") return true;
  if (startsWith(suffix, "staging-")) return suffix.size() > std::string_view("staging-").size();
  // Without this test "app." would pass, because allDigits is true for an empty suffix.
  if (suffix.empty()) return false;
  return allDigits(suffix);
}

bool Owns(const std::string& installDir, const std::string& path) {
  if (ValidInstallDir(installDir)) return false;
  auto dir = parsePath(installDir);
  auto p = parsePath(path);
  // A path with fewer segments than the install directory can at most be a parent of it, and the
  // parents are not owned. The check also keeps the indexing of p->segs in range.
  if (!dir || !p || dir->drive != p->drive || p->segs.size() < dir->segs.size()) return false;
  size_t last = dir->segs.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    if (!base::SameNameUnits(dir->segs[i], p->segs[i])) return false;
  }
  // The system's upper-casing decides which names meet; ASCII is then lowered
  // again because ownedName reads lower-case suffixes.
  auto key = [](const std::string& seg) { return base::winpath::ToLowerASCII(base::UpperUnits(seg)); };
  // Only the segment at the install directory's depth is judged, and whatever lies below it
  // follows. For "C:\Apps\app", "C:\Apps\app.old.2\bin\x.dll" is owned through "app.old.2", while
  // "C:\Apps\application\x" is not.
  return ownedName(key(dir->segs[last]), key(p->segs[last]));
}

bool inRotatedSlot(const std::string& installDir, const std::string& path) {
  // Once Owns has accepted the pair, both paths parse and p reaches the depth of the install
  // directory, so the accesses below need no checks of their own.
  if (!Owns(installDir, path)) return false;
  auto dir = parsePath(installDir);
  auto p = parsePath(path);
  size_t last = dir->segs.size() - 1;
  return rotatedName(base::LowerRunes(dir->segs[last]), base::LowerRunes(p->segs[last]));
}

std::string pendingPath(std::string_view entry) {
  std::string_view s = entry;
  if (startsWith(s, "!")) s.remove_prefix(1);
  if (startsWith(s, "*")) {
    s.remove_prefix(1);
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  }
  if (startsWithFoldASCII(s, "\\??\\") || startsWithFoldASCII(s, "\\\\?\\")) s.remove_prefix(4);
  return std::string(s);
}

// Tests the path as written against the install directory as given, and only if that fails the
// resolved path against the resolved directory. An alias that cannot be resolved counts as foreign
// and is noted in unresolved, so doubt leaves an entry in the list.
static bool ownedResolved(const std::string& installDir, const std::string& resolvedDir,
                          const std::string& entry, const PathResolver& resolve,
                          std::vector<std::string>& unresolved) {
  const std::string path = pendingPath(entry);
  if (Owns(installDir, path)) return true;
  if (!resolve) return false;
  // The second half of a delete is an empty string, so resolve can be called with an empty path.
  auto real = resolve(path);
  if (!real) {
    if (aliasForm(path)) unresolved.push_back(path);
    return false;
  }
  return Owns(resolvedDir, *real);
}

Filtered FilterPending(const std::vector<std::string>& entries, const std::string& installDir,
                       const PathResolver& resolve) {
  Filtered out;
  if (base::Error err = ValidInstallDir(installDir)) {
    // A refused directory leaves the list whole, so a caller that uses kept despite err loses
    // nothing.
    out.kept = entries;
    out.err = err;
    return out;
  }
  // The install dir in the same resolved form as the entries it is compared with.
  std::string resolvedDir = installDir;
  if (resolve) {
    // If the directory cannot be resolved, or resolves to something that is no valid install
    // directory, the given spelling stays in use.
    if (auto r = resolve(installDir); r && !ValidInstallDir(*r)) resolvedDir = *r;
  }
  auto owned = [&](const std::string& e) {
    return ownedResolved(installDir, resolvedDir, e, resolve, out.unresolved);
  };
  size_t i = 0;
  // Entries come in pairs of source and target, an empty target meaning a delete. Comparing i + 1
  // with the size also copes with an empty list, where size() - 1 would wrap.
  for (; i + 1 < entries.size(); i += 2) {
    // A rotated slot's delete stays until the restart carries it out.
    bool slotDelete = entries[i + 1].empty() && inRotatedSlot(installDir, pendingPath(entries[i]));
    // A move into or out of the tree goes as a whole: half an operation would turn
    // into a different one.
    if (!slotDelete && (owned(entries[i]) || owned(entries[i + 1]))) {
      // Counts operations, not strings: a removed pair takes two entries out of the list but adds
      // 1.
      ++out.removed;
      continue;
    }
    out.kept.push_back(entries[i]);
    out.kept.push_back(entries[i + 1]);
  }
  // A list of odd length ends in an entry without a partner, which is judged by itself so that it
  // is not silently lost.
  if (i < entries.size()) {
    if (owned(entries[i])) {
      ++out.removed;
    } else {
      out.kept.push_back(entries[i]);
    }
  }
  return out;
}

base::Result<int> Purge(const PendingReader& read, const PendingWriter& write, const std::string& installDir,
                        const PathResolver& resolve, const base::LogFunc& logf) {
  if (base::Error err = ValidInstallDir(installDir)) return err;
  auto list = read();
  // The ReadError type is what lets PurgeForSetup tell this failure from the others.
  if (!list) return base::Make<ReadError>(list.error());
  Filtered f = FilterPending(*list, installDir, resolve);
  if (f.err) return f.err;
  // Comes before the early return below, so unresolved aliases are logged even when nothing is
  // removed.
  if (logf) {
    for (const std::string& p : f.unresolved) {
      logf(base::Sprintf(
          "[deferdel] pending reboot-delete of %s names an alias that cannot be resolved: kept", p));
    }
  }
  // An unchanged list is not rewritten: a write could only lose what another
  // program added since the read.
  if (f.removed == 0) return 0;
  // write receives the complete list that is to remain, not the removed entries.
  if (base::Error err = write(f.kept)) {
    return base::Errorf("deferdel: rewrite pending deletes (%d of ours): %w", f.removed, err);
  }
  return f.removed;
}

// Only a failed read is turned into success; a refused install directory or a failed write still
// reaches the caller. logf and resolve come in the opposite order to Purge.
base::Error PurgeForSetup(const PendingReader& read, const PendingWriter& write,
                          const std::string& installDir, const base::LogFunc& logf,
                          const PathResolver& resolve) {
  auto log = [&](const std::string& line) {
    if (logf) logf(line);
  };
  auto n = Purge(read, write, installDir, resolve, logf);
  if (!n) {
    // Nothing of ours can be removed from a list that cannot be read; stopping
    // the install would not make it readable.
    if (base::As<ReadError>(n.error())) {
      log(base::Sprintf("[deferdel] cannot read the pending reboot-deletes, continuing: %v", n.error()));
      return base::Error::success();
    }
    return n.error();
  }
  if (*n > 0)
    log(base::Sprintf("[deferdel] cleared %d pending reboot-delete(s) of the previous install", *n));
  return base::Error::success();
}

}  // namespace deferdel
