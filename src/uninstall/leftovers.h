// What the VPN product may leave outside its folder: the virtual adapters its tunnel
// engines created, the two half-default routes and the resolver cache of a tunnel, and
// the per-user Run values that start the app at sign-in. Each step touches only what it
// can attribute to the product, logs its decisions with "[uninstall]" and never fails
// the uninstall.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "syspaths/installdir.h"
#include "syspaths/toolpath.h"

#ifdef _WIN32
#include "base/win32_owners.h"
#endif

namespace uninstall {

// The name of the product's autostart value in every Run key.
inline constexpr const char* kAutostartValue = "Kestrova";
inline constexpr const char* kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

inline constexpr base::Duration kPnputilTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kRouteTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kIpconfigTimeout = std::chrono::seconds(10);

// Where the system tools are started from.
struct ToolEnv {
  std::shared_ptr<base::ProgramRunner> runner;
  syspaths::PathSource systemDir;
  syspaths::PathSource windowsDir;
  syspaths::Wow64Query wow64;
};
// The system runner and the system's directories.
ToolEnv ProductionToolEnv();

// Runs pnputil with args and gives its standard output.
using PnputilFunc = std::function<base::Result<std::string>(const std::vector<std::string>& args)>;

// The native pnputil.exe (syspaths::NativeToolPath; the unavailable-directory path when
// that fails), hidden, 30 s deadline: its standard output, or the run's error (a start
// failure, "killed at the deadline: %w", or "exit status %d").
base::Result<std::string> runPnputil(const ToolEnv& env, const std::vector<std::string>& args);

// The instance identifiers of the WinTun adapters (SWD\Wintun\...) that carry the
// product's name (a value starting with "Kestrova"), in the order of pnputil's device
// blocks. Adapters named by an engine's default ("sing-tun", "OpenConnect Tunnel") are
// not provably ours and stay.
std::vector<std::string> parseKestrovaWinTunDeviceIDs(std::string_view output);

// Lists the network devices with pnputil and removes the product's WinTun adapters; every
// outcome is logged. Always succeeds.
base::Error RemoveLeftoverAdapters(const PnputilFunc& pnputil, const base::LogFunc& log);

// The interface indexes of `route print -4`'s interface list whose description names the
// product (starts with "Kestrova"), in list order.
std::vector<std::string> parseProductInterfaces(std::string_view output);

// Deletes the two half-default routes of a tunnel on the product's own interfaces only
// (route print, then route delete ... if <index>; a missing route is silent; another
// tunnel's routes are never touched) and flushes the resolver cache. Adapter DNS
// settings are left as they are.
void RestoreNetworkState(const ToolEnv& env, const base::LogFunc& log);

// A string value read from a Run key.
struct RunValue {
  std::string value;
  bool found = false;
};

// The registry as the autostart step sees it. A hive is "HKCU" (HKEY_CURRENT_USER) or a
// sub-key name of HKEY_USERS.
class RunKeyAccess {
 public:
  virtual ~RunKeyAccess() = default;
  virtual base::Error Delete(const std::string& hive, const std::string& name) = 0;
  // A missing key or value is not found, without error.
  virtual base::Result<RunValue> Get(const std::string& hive, const std::string& name) = 0;
  // The sub-key names of HKEY_USERS.
  virtual base::Result<std::vector<std::string>> UserHives() = 0;
};

// Deletes the "Kestrova" Run value of HKCU and of every loaded user hive when it starts a
// program inside installDir; values pointing elsewhere are logged and kept.
void RemoveAutostart(RunKeyAccess& access, const std::string& installDir, const base::LogFunc& log);

// Whether a sub-key of HKEY_USERS is a loaded user's hive: an S-1- SID that is not a
// _Classes hive nor one of the three service accounts.
bool isUserHive(std::string_view name);
// The path trimmed, with forward slashes, cleaned lexically and lower-cased ("" stays "").
std::string normWinPath(std::string_view path);
// The program of a Run value: the quoted part, or the whole trimmed value.
std::string runValueExePath(std::string_view value);
// Whether the value's program lies below dir. Never for an empty dir, ".", "/" or a
// drive root.
bool runValueInsideDir(std::string_view value, std::string_view dir);

#ifdef _WIN32
// RunKeyAccess over the registry: the Run key at subPath below each hive.
class RegistryRunKeys : public RunKeyAccess {
 public:
  explicit RegistryRunKeys(std::string subPath = "") : subPath(std::move(subPath)) {}
  base::Error Delete(const std::string& hive, const std::string& name) override;
  base::Result<RunValue> Get(const std::string& hive, const std::string& name) override;
  base::Result<std::vector<std::string>> UserHives() override;
  // The Run key below HKEY_CURRENT_USER for "HKCU", else below HKEY_USERS\hive.
  base::Result<base::win::UniqueHkey> openRun(const std::string& hive, REGSAM rights);

  std::string subPath;  // empty: Software\Microsoft\Windows\CurrentVersion\Run
};

// RemoveAutostart over the registry's own Run keys.
void RemoveAutostartEntries(const std::string& installDir, const base::LogFunc& log);
#endif

}  // namespace uninstall
