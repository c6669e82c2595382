// Path comparison form, trusted-location test, environment filter and reparse checks.
#include "syspaths/trusted.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/slashpath.h"
#include "base/winpath.h"
#include "host/fs.h"

namespace syspaths {

namespace {

// Forward slashes, cleaned, letter case as given.
std::string slashClean(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return base::CleanSlash(slashed);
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
