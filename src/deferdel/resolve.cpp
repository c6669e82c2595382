// Mapping aliased pending paths to the drive paths they name.
#include "deferdel/resolve.h"

#include <vector>

#include "base/winpath.h"

namespace deferdel {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::winpath::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Expects backslashes, so callers convert slashes first. "C:" and "C:x" do not pass, as both lack
// the root.
bool driveForm(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
         p[2] == '\\';
}

std::vector<std::string> splitSegments(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view seg = rest.substr(0, cut);
    // Doubled and trailing backslashes give no segment: "a\\b\" becomes "a" and "b".
    if (!seg.empty()) out.emplace_back(seg);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return out;
}

// Joins the first n segments; n == 0 gives the root, "C:\".
std::string joinDrive(const std::string& drive, const std::vector<std::string>& segs, size_t n) {
  std::string out = drive + "\\";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\\';
    out += segs[i];
  }
  return out;
}

// The volume or device prefix replaced by its drive letter; nullopt when it is one of
// those and cannot be mapped.
std::optional<std::string> mapVolume(const std::string& p, const ResolverOps& ops) {
  if (startsWithFold(p, "Volume{")) {
    size_t cut = p.find('\\');
    std::string volume = p.substr(0, cut);
    auto drive = ops.volumeDrive ? ops.volumeDrive(volume) : std::nullopt;
    if (!drive) return std::nullopt;
    // The tail keeps its leading backslash, so "C:" plus "\a" is "C:\a". A bare volume becomes the
    // drive root.
    return *drive + (cut == std::string::npos ? std::string("\\") : p.substr(cut));
  }
  if (startsWithFold(p, "GLOBALROOT\\Device\\")) {
    std::string_view rest = std::string_view(p).substr(std::string_view("GLOBALROOT").size());
    // The search starts behind "\Device\", so the backslash found is the one that ends the device
    // name, and the lookup gets "\Device\HarddiskVolume2".
    size_t cut = rest.find('\\', std::string_view("\\Device\\").size());
    std::string device(rest.substr(0, cut));
    auto drive = ops.deviceDrive ? ops.deviceDrive(device) : std::nullopt;
    if (!drive) return std::nullopt;
    return *drive + (cut == std::string_view::npos ? std::string("\\") : std::string(rest.substr(cut)));
  }
  return p;
}

}  // namespace

bool aliasForm(const std::string& path) {
  std::string p = base::winpath::FromSlash(path);
  if (startsWithFold(p, "Volume{") || startsWithFold(p, "GLOBALROOT\\")) return true;
  // Tests the form only: a long name that happens to contain "~" counts too.
  return p.find('~') != std::string::npos;
}

std::optional<std::string> resolvePendingPath(const std::string& path, const ResolverOps& ops) {
  auto mapped = mapVolume(base::winpath::FromSlash(path), ops);
  if (!mapped) return std::nullopt;
  // UNC paths and other text leave here unchanged, before any lookup of long names.
  if (!driveForm(*mapped)) return *mapped;
  const std::string drive = mapped->substr(0, 2);
  std::vector<std::string> segs = splitSegments(std::string_view(*mapped).substr(3));
  // The longest part that exists, in its long form; the rest as written.
  for (size_t n = segs.size() + 1; n-- > 0;) {
    // n counts down from all segments to none. For C:\PROGRA~1\App\a.dll with only the first
    // folder present, n = 3 and 2 find nothing and n = 1 gives "C:\Program Files".
    std::optional<std::string> longPart;
    if (ops.longName) longPart = ops.longName(joinDrive(drive, segs, n));
    // At n == 0 the loop goes on without a long name, so the root is used as written even when
    // longName is empty.
    if (!longPart && n > 0) continue;
    // Only the part that was not found is checked; a "~" in the found part has been settled by
    // longName.
    for (size_t i = n; i < segs.size(); ++i) {
      if (segs[i].find('~') != std::string::npos) return std::nullopt;  // a short name of nothing found
    }
    std::string out = longPart ? *longPart : joinDrive(drive, segs, 0);
    for (size_t i = n; i < segs.size(); ++i) {
      // A root such as "C:\" already ends in a backslash and must not get a second one.
      if (out.empty() || out.back() != '\\') out += '\\';
      out += segs[i];
    }
    return out;
  }
  return std::nullopt;  // not reached: n == 0 always ends the loop
}

PathResolver MakeResolver(ResolverOps ops) {
  // The resolver owns its ops, so it can outlive the caller's copy.
  return [ops = std::move(ops)](const std::string& path) { return resolvePendingPath(path, ops); };
}

#ifndef _WIN32
PathResolver SystemResolver() { return {}; }
#endif

}  // namespace deferdel
