// A fresh folder for one file-system test: on Linux a MappedFileSystem rooted in a
// new temporary directory (so tests use drive paths), on Windows the real file
// system in a new folder under the temporary folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/fs.h"

namespace hosttest {

class Scratch {
 public:
  Scratch();  // records a test failure when the folder cannot be made
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  host::FileSystem& fs() { return *fs_; }
  // The Windows path of rel (backslashes) inside the folder; the folder itself for "".
  std::string Path(std::string_view rel) const;
  // Makes a symbolic link at link leading to target (absolute paths of fs()).
  // Returns "" when made, else why this system cannot make one (the test skips).
  std::string Symlink(const std::string& target, const std::string& link);
  // Gives a file the read-only state (POSIX: no write permission bits).
  void SetReadOnly(const std::string& path);

 private:
  struct Impl;
  std::shared_ptr<host::FileSystem> fs_;
  std::string dir_;
  std::unique_ptr<Impl> impl_;
};

// Whether the Windows build runs under Wine, whose view of Unix symlinks differs
// from Windows' view of links (see the tests that ask).
bool UnderWine();

}  // namespace hosttest
