// The engine's file system over the host seam.
#include "base/syserr.h"
#include "upgrade/swap.h"

namespace upgrade {

// Forwards the engine's file operations to the host file system held in fs_ and passes its errors
// back unchanged; only ReadDir, which keeps just the entry names, and Stat, which answers for a
// missing path, reshape the result.
base::Error OSFS::Mkdir(const std::string& path) { return fs_->Mkdir(path); }

base::Result<std::vector<std::string>> OSFS::ReadDir(const std::string& path) {
  auto entries = fs_->ReadDir(path);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const host::FileInfo& e : *entries) names.push_back(e.name);
  return names;  // the host lists them in byte order already
}

base::Error OSFS::Remove(const std::string& path) { return fs_->Remove(path); }

base::Error OSFS::RemoveAll(const std::string& path) { return fs_->RemoveAll(path); }

base::Error OSFS::Rename(const std::string& from, const std::string& to) { return fs_->Rename(from, to); }

base::Result<PathState> OSFS::Stat(const std::string& path) {
  auto info = fs_->Stat(path);
  if (!info) {
    // Absence is an answer here, a default PathState, not a failure; other errors still go up, so
    // an unreadable path is not mistaken for a missing one.
    if (base::Is(info.error(), base::ErrNotExist)) return PathState{};
    return info.error();
  }
  return PathState{true, info->IsDir()};
}

}  // namespace upgrade
