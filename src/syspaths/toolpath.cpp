// Trusted tool paths from their system sources.
#include "syspaths/toolpath.h"

#include "base/fmt.h"

namespace syspaths {

namespace {

// Builds absolute paths to system tools from a directory source and a bare file name. The name is
// checked first, so a bad one fails before any source is called; then the directory is fetched,
// must hold a drive colon, and is joined with the name. Failures travel as error results until
// ToolPathOrUnavailable swaps them for a placeholder path.
base::Error checkToolName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
    return base::Errorf("invalid tool name %q", name);
  }
  return base::Error::success();
}

// A network path such as \\server\share has no colon and is refused too.
bool hasDrive(const std::string& p) { return !p.empty() && p.find(':') != std::string::npos; }

std::string withTool(std::string dir, const std::string& sub, const std::string& name) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // Trailing separators are gone by now, so "C:\Windows\" with sub "\Sysnative" gives
  // "C:\Windows\Sysnative\pnputil.exe", with single backslashes throughout.
  return dir + sub + "\\" + name;
}

}  // namespace

base::Result<std::string> TrustedWorkDir(const PathSource& systemDir) {
  auto dir = systemDir();
  if (!dir) return base::Errorf("system directory: %w", dir.error());
  if (!hasDrive(*dir)) return base::Errorf("system directory %q is not an absolute path", *dir);
  return *dir;
}

base::Result<std::string> SystemToolPath(const PathSource& systemDir, const std::string& name) {
  if (auto err = checkToolName(name)) return err;
  auto dir = TrustedWorkDir(systemDir);
  if (!dir) return dir.error();
  return withTool(*dir, "", name);
}

base::Result<std::string> NativeToolPath(const Wow64Query& wow64, const PathSource& windowsDir,
                                         const PathSource& systemDir, const std::string& name) {
  if (auto err = checkToolName(name)) return err;
  auto isWow64 = wow64();
  if (!isWow64) return base::Errorf("wow64 query: %w", isWow64.error());
  // The system directory of a 32-bit process is redirected to SysWOW64; only the
  // Sysnative alias under the Windows directory reaches the native tools.
  auto dir = *isWow64 ? windowsDir() : systemDir();
  // The wording is the same when the Windows directory was the one asked for.
  if (!dir) return base::Errorf("system directory: %w", dir.error());
  if (!hasDrive(*dir)) return base::Errorf("system directory %q is not an absolute path", *dir);
  return withTool(*dir, *isWow64 ? "\\Sysnative" : "", name);
}

std::string ToolPathOrUnavailable(const base::Result<std::string>& resolved, const std::string& name) {
  if (resolved) return *resolved;
  // The reason for the failure is dropped here; a caller that wants to log it must read resolved
  // itself.
  return std::string(kUnavailableSystemDir) + name;
}

}  // namespace syspaths
