// The file list for the Restart Manager: modules first, bounded in count and time.
#include <algorithm>
#include <string_view>

#include "base/winpath.h"
#include "processes/holders.h"

namespace processes {

namespace {

// The text from the path's last '.', when no separator follows it.
bool isModule(std::string_view path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || path.find_first_of("\\/", dot) != std::string_view::npos) return false;
  std::string ext = base::winpath::ToLowerASCII(path.substr(dot));
  return ext == ".dll" || ext == ".exe" || ext == ".sys" || ext == ".ocx";
}

struct walker {
  host::FileSystem& fs;
  base::Clock& clock;
  base::MonoTime deadline;
  std::vector<std::string> modules;
  std::vector<std::string> others;

  // Visits the entries of dir in order; false once the walk must stop.
  bool walk(const std::string& dir) {
    auto entries = fs.ReadDir(dir);
    if (!entries) return true;  // an unreadable folder is skipped, the walk goes on
    for (const host::FileInfo& e : *entries) {
      if (clock.Mono() > deadline || modules.size() >= kMaxFiles) return false;
      std::string path = base::winpath::Join(dir, e.name);
      if (e.IsDir()) {
        // A link to a folder is a folder to Windows; its target is not ours to walk.
        if (!e.IsReparse() && !walk(path)) return false;
        continue;
      }
      if (isModule(path)) {
        modules.push_back(std::move(path));
      } else if (others.size() < kMaxFiles) {
        others.push_back(std::move(path));
      }
    }
    return true;
  }
};

}  // namespace

std::vector<std::string> collectFiles(host::FileSystem& fs, base::Clock& clock, const std::string& dir) {
  walker w{fs, clock, clock.Mono() + kCollectTime, {}, {}};
  auto root = fs.Lstat(dir);
  if (root && root->IsDir() && !root->IsReparse()) w.walk(dir);
  std::vector<std::string> files = std::move(w.modules);
  for (std::string& p : w.others) {
    if (files.size() >= kMaxFiles) break;
    files.push_back(std::move(p));
  }
  files.resize(std::min(files.size(), kMaxFiles));
  return files;
}

}  // namespace processes
