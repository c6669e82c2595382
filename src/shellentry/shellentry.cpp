// The uninstall entry's values, the size walk, the shortcut folders and the shared logs
// folder, over the seams in shellentry.h.
#include "shellentry/shellentry.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"

namespace shellentry {

std::string AppPath(const std::string& installDir) {
  return base::winpath::Join(installDir, "app", "Kestrova.exe");
}

std::string UninstallString(const std::string& installDir) {
  return "\"" + base::winpath::Join(installDir, "uninstall.exe") + "\"";
}

std::vector<ARPValue> arpValues(const std::string& installDir, const std::string& version, uint64_t sizeKB) {
  const std::string uninstall = UninstallString(installDir);
  std::vector<ARPValue> v = {
      {.name = "DisplayName", .text = kDisplayName},
      {.name = "DisplayVersion", .text = version},
      {.name = "Publisher", .text = kPublisher},
      {.name = "InstallLocation", .text = installDir},
      {.name = "DisplayIcon", .text = AppPath(installDir)},
      {.name = "UninstallString", .text = uninstall},
      {.name = "QuietUninstallString", .text = uninstall + " --quiet"},
      {.name = "NoModify", .isDword = true, .dword = 1},
      {.name = "NoRepair", .isDword = true, .dword = 1},
  };
  if (auto size = estimatedSize(sizeKB)) v.push_back(*size);
  return v;
}

std::optional<ARPValue> estimatedSize(uint64_t sizeKB) {
  // An unknown size is left out rather than shown as 0 KB.
  if (sizeKB == 0) return std::nullopt;
  return ARPValue{.name = "EstimatedSize",
                  .isDword = true,
                  .dword = static_cast<uint32_t>(std::min(sizeKB, kMaxEstimatedSizeKB))};
}

DirSize DirSizeKB(host::FileSystem& fs, const std::string& dir) {
  DirSize out;
  uint64_t bytes = 0;
  std::vector<std::string> pending{dir};
  bool root = true;
  while (!pending.empty()) {
    std::string d = std::move(pending.back());
    pending.pop_back();
    auto entries = fs.ReadDir(d);
    if (!entries) {
      // Only the top folder's failure is the walk's; unreadable folders below are skipped.
      if (root) out.err = entries.error();
      root = false;
      continue;
    }
    root = false;
    for (const host::FileInfo& e : *entries) {
      // A link to a directory reads as a directory too: it counts as itself (size 0)
      // and is never entered, so the walk cannot leave the tree or loop.
      if (e.IsDir() && !e.IsReparse()) {
        pending.push_back(base::winpath::Join(d, e.name));
      } else if (!e.IsDir()) {
        bytes += e.size;
      }
    }
  }
  out.KB = bytes / 1024;
  return out;
}

Shell::Shell(Deps deps) : d_(std::move(deps)) {}

base::Error Shell::WriteARPEntry(const std::string& installDir) {
  auto key = d_.openARPKey();
  if (!key) return base::Errorf("create ARP key: %w", key.error());
  auto set = [&](const ARPValue& v) -> base::Error {
    base::Error err = v.isDword ? (*key)->SetDword(v.name, v.dword) : (*key)->SetString(v.name, v.text);
    if (err) return base::Errorf("set %s: %w", v.name, err);
    return {};
  };
  for (const ARPValue& v : arpValues(installDir, d_.version, 0)) {
    if (auto err = set(v)) return err;
  }
  // The size is a nicety of the list view, walked once the essential values are in: a
  // failed walk just leaves it out or short.
  if (auto size = estimatedSize(DirSizeKB(*d_.fs, installDir).KB)) {
    if (auto err = set(*size)) return err;
  }
  d_.log(base::Sprintf("[install] ARP entry written: %s", kARPKeyPath));
  return {};
}

base::Error Shell::mkdirAll(const std::string& dir) {
  // Missing ancestors are created from the outermost in; an existing directory is fine,
  // an existing file where a folder should be is the system's error.
  std::vector<std::string> missing;
  for (std::string p = base::winpath::Clean(dir);; p = base::winpath::Dir(p)) {
    auto info = d_.fs->Stat(p);
    if (info) {
      if (!info->IsDir()) return base::MakePathError("mkdir", p, base::New("not a directory"));
      break;
    }
    if (!base::Is(info.error(), base::ErrNotExist)) return info.error();
    missing.push_back(p);
    std::string parent = base::winpath::Dir(p);
    if (parent == p || parent == ".") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto err = d_.fs->Mkdir(*it); err && !base::Is(err, base::ErrExist)) return err;
  }
  return {};
}

base::Error Shell::writeShortcut(const syspaths::PathSource& folder, const char* lookupFmt,
                                 const char* mkdirFmt, const std::string& installDir) {
  auto dir = folder();
  if (!dir) return base::Errorf(lookupFmt, dir.error());
  if (auto err = mkdirAll(*dir)) return base::Errorf(mkdirFmt, err);
  return d_.createLink(base::winpath::Join(*dir, kShortcutName), AppPath(installDir), installDir,
                       kShortcutDescription);
}

base::Error Shell::WriteStartMenuShortcut(const std::string& installDir) {
  return writeShortcut(d_.commonPrograms, "shortcut: all-users Programs folder: %w",
                       "shortcut: create start menu dir: %w", installDir);
}

base::Error Shell::WriteDesktopShortcut(const std::string& installDir) {
  return writeShortcut(d_.publicDesktop, "desktop shortcut: public desktop folder: %w",
                       "desktop shortcut: create public desktop dir: %w", installDir);
}

base::Result<std::string> Shell::sharedLogsDir() {
  auto data = d_.programData();
  if (!data) return base::Errorf("shared logs dir: %w", data.error());
  return base::winpath::Join(*data, "Kestrova", "logs");
}

base::Error Shell::ensureSharedLogsDirAt(const std::string& path) {
  if (auto err = d_.ensureLogsDir(path)) return base::Errorf("shared logs dir: %w", err);
  return {};
}

base::Error Shell::EnsureSharedLogsDir() {
  auto path = sharedLogsDir();
  if (!path) return path.error();
  if (auto err = ensureSharedLogsDirAt(*path)) return err;
  d_.log(base::Sprintf("[install] set the protected ACL on %s (and its Kestrova parent)", *path));
  return {};
}

}  // namespace shellentry
