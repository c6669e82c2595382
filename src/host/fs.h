// The file-system seam: the operations file logic needs, on Windows paths. The
// Windows binding calls the system; the POSIX binding maps drive paths (C:\...)
// onto a directory so the same logic runs on real files in Linux tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace host {

// Windows file attribute bits (the POSIX binding synthesises them).
inline constexpr uint32_t kAttrReadonly = 0x1;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;

struct FileInfo {
  std::string name;         // last element of the path
  uint32_t attributes = 0;  // Windows attribute bits
  uint64_t size = 0;
  base::WallTime modified{};
  bool IsDir() const { return attributes & kAttrDirectory; }
  bool IsReparse() const { return attributes & kAttrReparsePoint; }
  // A plain file: neither a directory nor a reparse point.
  bool IsRegular() const { return !IsDir() && !IsReparse(); }
};

// An open file. Writes go straight to the system (no user-space buffer).
class File : public base::Writer {
 public:
  // Reads up to n bytes into buf; 0 at end of file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Flushes written data to the device.
  virtual base::Error Sync() = 0;
  virtual base::Error Close() = 0;
};

enum class CreateMode {
  Exclusive,  // fail when the file exists
  Truncate,   // create or empty an existing file
};

// Every operation fails with a base::PathError ("op path: system text") whose chain
// reaches a base::SysError, so Is(err, base::ErrNotExist) and the code both work.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Information about the entry itself; links and junctions are not followed.
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Information about what the path leads to, following links.
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates one directory (the parent must exist).
  virtual base::Error Mkdir(const std::string& path) = 0;
  // Removes a file or an empty directory (a link itself, never its target).
  virtual base::Error Remove(const std::string& path) = 0;
  // Removes a tree without following links inside it; a missing path is success.
  virtual base::Error RemoveAll(const std::string& path) = 0;
  // Renames, replacing an existing file at to.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<std::unique_ptr<File>> Create(const std::string& path, CreateMode mode) = 0;
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // The entries of a directory (without "." and ".."), sorted by name, not followed.
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
};

// The production file system of the running platform. On Linux it is
// MappedFileSystem("/"), so the tools take ordinary POSIX paths.
std::shared_ptr<FileSystem> NativeFileSystem();

// The POSIX binding: a drive path "C:\a\b" maps onto root/C/a/b (drive letter
// upper-cased, components kept as given); a path without a drive ("\tmp\x" or
// "/tmp/x", as winpath functions leave a POSIX path) is used as a POSIX path with
// backslashes turned into slashes. UNC and device paths are refused.
std::shared_ptr<FileSystem> MappedFileSystem(const std::string& root);

}  // namespace host
