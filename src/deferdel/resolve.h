// The pending list may name a file of the install tree by an alias the text test
// cannot see: an 8.3 short name (C:\PROGRA~1\...), a volume GUID path
// (\??\Volume{...}\...) or a device path (\??\GLOBALROOT\Device\HarddiskVolume2\...).
// These map such a path to the drive path it names, so that ownership is decided on
// what the system will delete at the next start.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace deferdel {

// The system lookups a resolution needs; each answers nullopt when it cannot.
struct ResolverOps {
  // "Volume{GUID}" -> "C:" (the volume's first drive letter).
  std::function<std::optional<std::string>(const std::string& volume)> volumeDrive;
  // "\Device\HarddiskVolume2" -> "C:" (the drive letter whose device it is).
  std::function<std::optional<std::string>(const std::string& device)> deviceDrive;
  // The long form of an existing drive path; nullopt when it does not exist.
  std::function<std::optional<std::string>(const std::string& path)> longName;
};

// A pending path (without its "\??\" prefix, as pendingPath gives it) as the drive
// path it names: the volume or device mapped to its drive, then the longest existing
// part in its long form with the rest appended. nullopt when the path is in an alias
// form that cannot be resolved: an unknown volume or device, or a short-name-looking
// segment (one with "~") in the part that does not exist. Other paths (UNC, text
// that is no path) come back unchanged.
//
//   resolvePendingPath("Volume{1b3e...}\\PROGRA~1\\Kestrova\\a.dll", ops)
//       // "C:\\Program Files\\Kestrova\\a.dll"
std::optional<std::string> resolvePendingPath(const std::string& path, const ResolverOps& ops);

// Whether a pending path is in one of the alias forms above.
bool aliasForm(const std::string& path);

// Resolves one pending path (empty: the text alone decides).
using PathResolver = std::function<std::optional<std::string>(const std::string& path)>;

// resolvePendingPath over ops.
PathResolver MakeResolver(ResolverOps ops);

// The running system's resolver on Windows (volume names, DOS devices, long path
// names); empty elsewhere.
PathResolver SystemResolver();

}  // namespace deferdel
