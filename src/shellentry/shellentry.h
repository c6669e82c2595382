// What makes the installed product visible to the user: its entry in Programs and
// Features, the Start-menu and public-desktop shortcuts, and the shared logs folder the
// product's processes write into. Each operation stands alone and only reports its
// error: the install has already succeeded when they run, so the caller logs a failure
// and goes on, and nothing is rolled back.
//
//   shellentry::Shell shell(shellentry::ProductionDeps(fs, log));  // Windows
//   if (auto err = shell.WriteARPEntry(installDir)) log(...);
//   if (auto err = shell.WriteStartMenuShortcut(installDir)) log(...);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"
#include "syspaths/installdir.h"

namespace shellentry {

// The uninstall entry under HKEY_LOCAL_MACHINE (64-bit view), also what the uninstaller
// removes.
inline constexpr const char* kARPKeyPath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";
inline constexpr const char* kDisplayName = "Kestrova Orvella";
inline constexpr const char* kPublisher = "Kestrova";
// Both shortcuts carry this name and description.
inline constexpr const char* kShortcutName = "Kestrova.lnk";
inline constexpr const char* kShortcutDescription = "Kestrova VPN Client";
// The largest EstimatedSize the 32-bit value can hold.
inline constexpr uint64_t kMaxEstimatedSizeKB = 0xFFFFFFFFull;

// The app the shortcuts start and the uninstall entry shows the icon of:
// <dir>\app\Kestrova.exe.
std::string AppPath(const std::string& installDir);
// "<dir>\uninstall.exe" in double quotes.
std::string UninstallString(const std::string& installDir);

// One value of the uninstall entry.
struct ARPValue {
  std::string name{};
  bool isDword = false;
  std::string text{};  // REG_SZ data
  uint32_t dword = 0;  // REG_DWORD data
  bool operator==(const ARPValue&) const = default;
};

// The values of the uninstall entry in the order they are written: seven texts,
// NoModify and NoRepair, then EstimatedSize only when sizeKB is not 0 (capped at
// kMaxEstimatedSizeKB).
std::vector<ARPValue> arpValues(const std::string& installDir, const std::string& version, uint64_t sizeKB);
// The EstimatedSize value for sizeKB, or none for 0.
std::optional<ARPValue> estimatedSize(uint64_t sizeKB);

// The open uninstall key. Closed when destroyed.
class KeyWriter {
 public:
  virtual ~KeyWriter() = default;
  virtual base::Error SetString(const std::string& name, const std::string& value) = 0;
  virtual base::Error SetDword(const std::string& name, uint32_t value) = 0;
};
// Creates or opens the uninstall key with full access.
using OpenKeyFunc = std::function<base::Result<std::unique_ptr<KeyWriter>>()>;

// A directory's size: the total in KiB (rounded down) of what the walk could read, and
// the walk's error.
struct DirSize {
  uint64_t KB = 0;
  base::Error err;
};
// Sums the sizes of every entry under dir that is not a directory, without following
// links (a link counts as itself). Entries that cannot be read are skipped; err is the
// failure to read dir itself.
DirSize DirSizeKB(host::FileSystem& fs, const std::string& dir);

// Creates a shell link at link (overwriting one there) with target, working directory
// and description; nothing else of the link is set.
using CreateLinkFunc = std::function<base::Error(const std::string& link, const std::string& target,
                                                 const std::string& workDir, const std::string& description)>;
// Creates or re-secures the shared logs folder and its parent
// (securefolders::EnsureSharedLogsDir in production).
using EnsureLogsDirFunc = std::function<base::Error(const std::string& path)>;

// What the shell entries are made through.
struct Deps {
  base::LogFunc log;
  OpenKeyFunc openARPKey;
  std::shared_ptr<host::FileSystem> fs;  // the size walk and the shortcut folders
  std::string version;                   // DisplayVersion: the version this Setup installs
  syspaths::PathSource commonPrograms;   // the all-users Programs folder
  syspaths::PathSource publicDesktop;
  syspaths::PathSource programData;
  CreateLinkFunc createLink;
  EnsureLogsDirFunc ensureLogsDir;
};

// The four operations over one set of dependencies; each only returns its error.
class Shell {
 public:
  explicit Shell(Deps deps);

  // Writes the uninstall entry. Failures: "create ARP key: %w", "set %s: %w" (the first
  // value that fails; the values before it stay written).
  base::Error WriteARPEntry(const std::string& installDir);
  // Kestrova.lnk in the all-users Programs folder / on the public desktop, starting
  // <dir>\app\Kestrova.exe in dir. Failures: "shortcut: all-users Programs folder: %w",
  // "shortcut: create start menu dir: %w", "desktop shortcut: public desktop folder: %w",
  // "desktop shortcut: create public desktop dir: %w"; the link's own error unchanged.
  base::Error WriteStartMenuShortcut(const std::string& installDir);
  base::Error WriteDesktopShortcut(const std::string& installDir);
  // <ProgramData>\Kestrova\logs with its protected access rules; "shared logs dir: %w".
  base::Error EnsureSharedLogsDir();

  // <ProgramData>\Kestrova\logs; "shared logs dir: %w" when ProgramData is unknown.
  base::Result<std::string> sharedLogsDir();
  base::Error ensureSharedLogsDirAt(const std::string& path);

 private:
  base::Error writeShortcut(const syspaths::PathSource& folder, const char* lookupFmt, const char* mkdirFmt,
                            const std::string& installDir);
  base::Error mkdirAll(const std::string& dir);
  Deps d_;
};

#ifdef _WIN32
// The running system over the machine's file system: the uninstall key in the 64-bit
// registry view, the known folders, shell links through COM, the protected folder
// rules, and the version this Setup installs.
Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::LogFunc log);

// Creates the shell link through COM on the calling thread (see CreateLinkFunc). COM is
// initialised as a single-threaded apartment for the call, or used as it is when the
// thread already has another apartment (RPC_E_CHANGED_MODE). Failures name the call
// and its HRESULT: "CoInitialize: hr=0x%08X", "CoCreateInstance(IShellLinkW)
// hr=0x%08X", "IShellLink.SetPath: IShellLinkW.SetPath hr=0x%08X", ...,
// "QI(IPersistFile) hr=0x%08X", "IPersistFile.Save hr=0x%08X". Logs
// "[install] shortcut created: %s" on success.
base::Error createShellLink(const base::LogFunc& log, const std::string& link, const std::string& target,
                            const std::string& workDir, const std::string& description);

// Where the two shortcuts lie: Kestrova.lnk in the all-users Programs folder and on the
// public desktop (for the uninstaller, which removes them).
base::Result<std::string> StartMenuShortcutPath();
base::Result<std::string> DesktopShortcutPath();
#endif

}  // namespace shellentry
