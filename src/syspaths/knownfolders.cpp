// The override switches, the install directory and the system-tools line.
#include "syspaths/knownfolders.h"

#include <cstdlib>

#include "base/fmt.h"
#include "syspaths/toolpath.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf8.h"
#endif

namespace syspaths {

// Turns process-wide settings and system queries into the install directory and one diagnostic log
// line. InstallDir takes one reading of its switch per call, so a switch must be set before the
// lookup it is meant to affect. The logging function asks for the system directory, then the WOW64
// state, then the pnputil path; a failure of either of the first two ends it early, so each call
// writes a single line.
std::atomic<bool> AllowInstallDirEnv{true};
std::atomic<bool> AllowServiceNameEnv{true};

namespace {

std::string envValue(const char* name) {
#ifdef _WIN32
  std::wstring wname = base::utf8::Widen(name);
  // With no buffer the call gives the size needed, terminator included; 0 becomes an empty string,
  // which InstallDirFrom treats as no override.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  // The second call's count leaves the terminator out: a four-character value gives 5, then 4.
  buf.resize(n);
  return base::utf8::Narrow(buf);
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

}  // namespace

base::Result<std::string> InstallDir(const syspaths::PathSource& programFiles) {
  bool allow = AllowInstallDirEnv.load();
  // The variable is not even read while the override is refused.
  return syspaths::InstallDirFrom(allow, allow ? envValue("KESV_INSTALL_DIR") : "", programFiles);
}

void LogSystemToolsDir(const base::LogFunc& log, const SystemToolsSources& src) {
  auto dir = syspaths::TrustedWorkDir(src.systemDir);
  if (!dir) {
    log(base::Sprintf("system tools: UNRESOLVED (%v): tools will not be started", dir.error()));
    return;
  }
  auto wow64 = src.wow64();
  if (!wow64) {
    log(base::Sprintf("system tools: %s (wow64 query failed: %v; pnputil will not be started)", *dir,
                      wow64.error()));
    return;
  }
  bool isWow64 = *wow64;
  auto fixed = [isWow64]() -> base::Result<bool> { return isWow64; };  // one query, one verdict
  // A failure here does not end the function: the line then shows the placeholder path for
  // pnputil.
  auto pnputil = syspaths::ToolPathOrUnavailable(
      syspaths::NativeToolPath(fixed, src.windowsDir, src.systemDir, "pnputil.exe"), "pnputil.exe");
  log(base::Sprintf("system tools: %s (32-bit process on 64-bit Windows: %t; pnputil: %s)", *dir, isWow64,
                    pnputil));
}

void LogSystemToolsDir(const base::LogFunc& log) { LogSystemToolsDir(log, SystemToolsSources{}); }

}  // namespace syspaths
