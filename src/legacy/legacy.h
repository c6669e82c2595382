// Removal of the product's older generations before a new install is unpacked: the
// 8.x Windows Installer package (the configured one and any other found by enumerating
// installed products), the separate command-line tool installed by its own Inno Setup
// installer, stray 8.x uninstall entries, and the tool's folder. None of it may stop an
// install: every problem is logged with the "[legacy]" prefix and the removal goes on.
//
//   legacy::Migration m(legacy::ProductionDeps(fs, clock, log));  // Windows
//   m.RemoveLegacy(pc);                                  // always success
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "host/fs.h"
#include "progress/progress.h"
#include "syspaths/installdir.h"

namespace legacy {

// The configured product code of the 8.x package and the command-line tool's Inno
// Setup application id: build settings (KV_LEGACY_MSI_PRODUCT_CODE,
// KV_LEGACY_CLI_APP_ID), each a GUID in braces.
std::string LegacyMSIProductCode();
std::string LegacyCLIAppID();

inline constexpr const char* kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kUninstallRootWow =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The tool's folder under Program Files.
inline constexpr const char* kCLIDirName = "Kestrova CLI";
// Each uninstaller run is killed after this long.
inline constexpr base::Duration kUninstallerDeadline = std::chrono::seconds(120);

// The tool's two possible uninstall keys, 64-bit view first.
std::vector<std::string> innoCLIKeys(const std::string& appID);

// One registry key of HKEY_LOCAL_MACHINE opened for reading (64-bit view; the 32-bit
// entries through their WOW6432Node paths). Closed when destroyed.
class RegKey {
 public:
  virtual ~RegKey() = default;
  // A REG_SZ (or REG_EXPAND_SZ, unexpanded) value.
  virtual base::Result<std::string> GetString(const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> SubKeyNames() = 0;
};
class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Result<std::unique_ptr<RegKey>> Open(const std::string& path) = 0;
  // Deletes the key with everything below it.
  virtual base::Error DeleteKey(const std::string& path) = 0;
};

// The two Windows Installer calls the enumeration needs. enumProducts is
// MsiEnumProductsW: its result code, and on success the product code at index.
// productInfo is msiProductInfo: the property's text, or "" on any failure. Both empty
// when msi.dll lacks either export.
struct MsiCalls {
  std::function<uint32_t(uint32_t index, std::string& productCode)> enumProducts;
  std::function<std::string(const std::string& productCode, const std::string& property)> productInfo;
};

// The enumeration's limits: result codes, the index bound and the run of failures that
// ends it.
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kMaxProductIndex = 4096;
inline constexpr int kMaxConsecutiveEnumFailures = 16;

// Installed packages that are older generations of the product: codes[i] with
// descriptions[i] ("<product name> <version>").
struct LegacyProducts {
  std::vector<std::string> codes;
  std::vector<std::string> descriptions;
};

// Whether an installed package is an older generation of the product: its name,
// trimmed and lower-cased, starts with "kestrova", and its version (trimmed) starts with
// "8.", or it is installed into installDir itself (compared trimmed, either slash,
// without trailing separators, ignoring case).
bool IsLegacyKestrovaMSI(const std::string& productName, const std::string& version,
                         const std::string& installLocation, const std::string& installDir);

// Walks the installed products (indexes 0..4095) on the calling thread: "no more
// items" ends the walk, any other failure is skipped, and the 16th failure in a row ends
// it. Each product IsLegacyKestrovaMSI accepts is listed in enumeration order.
LegacyProducts legacyMSIProductsWith(const MsiCalls& msi, const std::string& installDir);

// The executable of an uninstall string: the quoted part when it starts with a quote
// (the rest when the quote never closes), else everything before the first space.
std::string parseUninstallExe(const std::string& uninstallString);

// Whether a principal other than the trusted owners can change one file or folder,
// judged on the entry itself (a link in its place is an error).
using UserWritableFunc = std::function<base::Result<bool>(const std::string& path)>;

// Whether path exists, lies strictly inside one of trustedDirs, and neither the file
// nor any folder from its own up to that trusted folder (included) can be changed by
// a standard user: a folder such as C:\Windows\Temp lies inside a trusted one, yet
// anyone may plant an "uninstaller" there. An unreadable answer refuses; so does a
// missing userWritable. why (may be null) gets the reason of a refusal.
bool isAllowedUninstallerPathWith(host::FileSystem& fs, const std::vector<std::string>& trustedDirs,
                                  const UserWritableFunc& userWritable, const std::string& path,
                                  std::string* why = nullptr);

// Everything the removal reaches the system through.
struct Deps {
  base::LogFunc log;
  std::shared_ptr<Registry> registry;
  MsiCalls msi;
  std::shared_ptr<base::ProgramRunner> runner;
  std::shared_ptr<host::FileSystem> fs;
  std::function<base::Result<std::string>()> installDir;  // the install directory
  syspaths::PathSource programFiles;                      // where the tool's folder lies
  syspaths::PathSource systemDir;                         // where msiexec.exe lies
  std::function<std::vector<std::string>()> trustedDirs;  // where an uninstaller may be run from
  UserWritableFunc userWritable;                          // an uninstaller and its folders
  // Ends every process running from inside dir (the swap driver's app termination).
  std::function<void(const std::string& dir)> terminateApp;
  // Whether the install directory is overridden for a test run (the override switch is
  // on and KESV_INSTALL_DIR is set): the machine is then left alone.
  std::function<bool()> testModeOverride;
  std::string msiProductCode;
  std::string cliAppID;
};

class Migration {
 public:
  explicit Migration(Deps deps);

  // The whole removal in its order; logs every problem and always returns success
  // (the progress controller is not advanced: the pipeline owns the phases).
  base::Error RemoveLegacy(progress::ProgressController& pc);
  base::Error RemoveLegacy();

  // The steps, open to tests.
  LegacyProducts LegacyMSIProducts(const std::string& installDir);
  void stopLegacyApp();
  // msiexec /x <code> /qn /norestart; 1605 and 3010 count as success. Failures:
  // "msiexec /x %s exited %d", "msiexec /x %s: %w".
  base::Error runMSIUninstall(const std::string& productCode);
  void removeInnoCLI();
  bool IsAllowedUninstallerPath(const std::string& path);
  // <exe> /VERYSILENT /SUPPRESSMSGBOXES /NORESTART. Failures: "inno uninstall %q exited
  // %d", "inno uninstall %q: %w".
  base::Error runInnoUninstall(const std::string& exe);
  void sweepARPHive(const std::string& path);
  void removeLegacyCLIDir();
  base::Result<std::string> legacyCLIDir();
  bool registryKeyExists(const std::string& path);
  // "open %q: %w", "get %q/%q: %w".
  base::Result<std::string> readRegistryString(const std::string& path, const std::string& name);

 private:
  // Runs an uninstaller with the deadline, its output into the log.
  base::Result<base::ProgramResult> runLogged(const std::string& exe, const std::vector<std::string>& args);
  void uninstallMSI(const std::string& code, const std::string& detected);
  void logf(const std::string& line) const;
  Deps d_;
};

#ifdef _WIN32
// The running system over the machine's file system and clock: the registry, msi.dll
// loaded from the system directory, the program runner, the install directory, the
// known folders, the trusted directories, the swap driver's app termination, the
// override switch and the configured codes.
Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log);
// The Windows Installer calls from msi.dll in the system directory; empty when either
// export is missing.
MsiCalls SystemMsi();

// MsiGetProductInfoW's shape, so that the buffer handling can be tried with a stand-in.
using GetProductInfoW = unsigned(__stdcall*)(const wchar_t* product, const wchar_t* property, wchar_t* buf,
                                             unsigned long* len);
// The property through get: a 512-unit buffer, then once more with the reported length
// plus one on ERROR_MORE_DATA; "" on any failure.
std::string msiProductInfo(GetProductInfoW get, const std::string& productCode, const std::string& property);
#endif

}  // namespace legacy
