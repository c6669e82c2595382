// A file system over a fresh temporary folder for file-touching tests on both targets:
// on Linux the mapped binding puts C:\ under the folder; on Windows the real file
// system is used and Root() is the folder itself. Paths given to the code under test
// are Root() + "\...", paths for the test's own std::filesystem checks come from Host().
#pragma once

#include <memory>
#include <string>

#include "host/fs.h"
#include "test_tempdir.h"

namespace testutil {

class ScratchFS {
 public:
  ScratchFS() {
#ifdef _WIN32
    fs_ = host::NativeFileSystem();
    root_ = tmp_.path();
    while (!root_.empty() && (root_.back() == '\\' || root_.back() == '/')) root_.pop_back();
#else
    fs_ = host::MappedFileSystem(tmp_.path());
    std::filesystem::create_directories(tmp_.path() + "/C");
    root_ = "C:";
#endif
  }
  host::FileSystem& fs() { return *fs_; }
  std::shared_ptr<host::FileSystem> shared() { return fs_; }
  // The Windows path of the scratch root, without a trailing separator.
  const std::string& Root() const { return root_; }
  // Root() + "\" + rel (rel uses backslashes).
  std::string Win(const std::string& rel) const { return root_ + "\\" + rel; }
  // The same entry as a host path for std::filesystem.
  std::string Host(const std::string& rel) const {
    std::string r = rel;
#ifndef _WIN32
    for (char& c : r) {
      if (c == '\\') c = '/';
    }
    return tmp_.path() + "/C/" + r;
#else
    return root_ + "\\" + r;
#endif
  }

 private:
  TempDir tmp_;
  std::shared_ptr<host::FileSystem> fs_;
  std::string root_;
};

}  // namespace testutil
