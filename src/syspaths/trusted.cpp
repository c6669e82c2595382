// Path comparison form, trusted-location test, environment filter and reparse checks.
#include "syspaths/trusted.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/winpath.h"
#include "host/fs.h"

namespace syspaths {

namespace {

// The lexical clean-up of a slash-separated path: one slash between elements, no
// "." elements, ".." removed together with the element before it (kept at the start
// of a relative path, dropped at the root), no trailing slash; "." for nothing.
std::string cleanSlash(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // The separator before the removed element goes too, unless it is the root.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Forward slashes, cleaned, letter case as given.
std::string slashClean(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return cleanSlash(slashed);
}

}  // namespace

std::string norm(std::string_view path) { return base::LowerRunes(slashClean(path)); }

bool UnderAnyDir(std::string_view path, const std::vector<std::string>& dirs) {
  // A colon past the drive or a NUL is no file-system name (an alternate stream, or text
  // that ends early for the system): the cleaning below and the system's own reading of
  // such a path could disagree about where it lies, so it is never trusted.
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.size() > 2 && path.find(':', 2) != std::string_view::npos) return false;
  // Lower-casing would be wrong here: U+0130 lowers to "i" and the Kelvin sign to "k",
  // while the file system keeps such names apart from "Files" and "K".
  const std::string p = base::UpperUnits(slashClean(path));
  for (const std::string& d : dirs) {
    // A directory without a drive would be relative to whatever the current one is.
    if (d.empty() || d.find(':') == std::string::npos) continue;
    const std::string nd = base::UpperUnits(slashClean(d));
    if (p == nd) continue;
    if (p.size() > nd.size() && p.compare(0, nd.size(), nd) == 0 && p[nd.size()] == '/') return true;
  }
  return false;
}

std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    std::string_view key = e;
    // "=C:=C:\x" style entries (per-drive working directories) have no key of
    // their own: they are compared whole.
    if (size_t eq = e.find('='); eq != std::string::npos && eq >= 1) key = key.substr(0, eq);
    if (!base::EqualFoldRunes(key, name)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> markerReparseCheckDirs(const std::string& dir) {
  std::string clean = base::winpath::Clean(dir);
  std::string parent = base::winpath::Dir(clean);
  return {clean, parent};
}

base::Result<bool> AnyReparseOnPath(const std::string& dir, const AttributesFunc& attrs) {
  for (const std::string& d : markerReparseCheckDirs(dir)) {
    auto a = attrs(d);
    if (!a) return base::Errorf("attributes of %s: %w", d, a.error());
    if (*a & host::kAttrReparsePoint) return true;
  }
  return false;
}

base::Result<bool> AnyReparseOnPath(const std::string& dir) { return AnyReparseOnPath(dir, fileAttributes); }

}  // namespace syspaths
