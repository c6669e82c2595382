// The file-system seam: the operations file logic needs, on Windows paths. The
// Windows binding calls the system; the POSIX binding maps drive paths (C:\...)
// onto a directory so the same logic runs on real files in Linux tests.
//
//   std::shared_ptr<host::FileSystem> fs = host::NativeFileSystem();
//   auto f = fs->Create("C:\\Program Files\\Kestrova.staging\\a.txt", host::CreateMode::Exclusive);
//   if (!f) return f.error();  // "open C:\...\a.txt: The file exists."
//   if (auto w = (*f)->Write("data"); !w) return w.error();
//   if (auto err = (*f)->Close()) return err;
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace host {

// Windows file attribute bits (the POSIX binding synthesises them).
inline constexpr uint32_t kAttrReadonly = 0x1;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrDevice = 0x40;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;

// What Lstat, Stat and ReadDir report. A link or junction to a directory carries
// kAttrReparsePoint | kAttrDirectory (as Windows reports it), so a walker must test
// IsReparse before IsDir to avoid descending through it. The POSIX binding reports
// a regular file without owner write permission as kAttrReadonly alone, and a
// device, pipe or socket as kAttrDevice.
struct FileInfo {
  std::string name;         // last element of the path
  uint32_t attributes = 0;  // Windows attribute bits
  uint64_t size = 0;        // 0 for directories and links
  base::WallTime modified{};
  bool IsDir() const { return attributes & kAttrDirectory; }
  bool IsReparse() const { return attributes & kAttrReparsePoint; }
  // A plain file: not a directory, reparse point or device.
  bool IsRegular() const { return !(attributes & (kAttrDirectory | kAttrReparsePoint | kAttrDevice)); }
};

// An open file. Writes go straight to the system (no user-space buffer). The
// destructor closes a file that was not closed; any use after Close fails with
// ErrClosed (the handle may already belong to another file).
class File : public base::Writer {
 public:
  // Reads up to n bytes into buf; 0 at end of file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Flushes written data to the device.
  virtual base::Error Sync() = 0;
  virtual base::Error Close() = 0;
};

enum class CreateMode {
  Exclusive,  // fail when anything exists at the path
  Truncate,   // create or empty an existing file
  Append,     // create or keep an existing file's bytes; writes go to its end (a resumed download)
};

// "file already closed": the operation was called on a closed File.
extern const base::Error ErrClosed;
// The mapped binding refuses UNC, device and drive-relative paths: they have no
// place under its root directory.
extern const base::Error ErrUnsupportedPath;

// "op old new: err", the failure of an operation on two paths (Rename), with err
// reachable.
class LinkError : public base::ErrorNode {
 public:
  LinkError(std::string op, std::string oldPath, std::string newPath, base::Error err)
      : Op(std::move(op)), Old(std::move(oldPath)), New(std::move(newPath)), Err(std::move(err)) {}
  std::string message() const override { return Op + " " + Old + " " + New + ": " + Err.message(); }
  std::vector<base::Error> unwrap() const override { return {Err}; }
  std::string Op;
  std::string Old;
  std::string New;
  base::Error Err;
};

// Every operation on one path fails with a base::PathError ("op path: system text",
// with the path as the caller gave it) whose chain reaches a base::SysError, so
// Is(err, base::ErrNotExist) and the code both work; Rename fails with a LinkError.
// The op names are those of Go's os package: "open", "lstat", "stat", "mkdir",
// "remove", "rename", "readdir", "read", "write", "sync", "close" ("unlinkat" for
// an entry RemoveAll could not delete on POSIX).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Information about the entry itself; links and junctions are not followed.
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Information about what the path leads to, following links.
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates one directory (the parent must exist); an existing entry gives ErrExist.
  virtual base::Error Mkdir(const std::string& path) = 0;
  // Removes a file or an empty directory (a link itself, never its target).
  virtual base::Error Remove(const std::string& path) = 0;
  // Removes a tree without following links inside it (a link is removed as itself);
  // a missing path is success. It goes on past an entry it cannot delete and
  // returns the first failure.
  virtual base::Error RemoveAll(const std::string& path) = 0;
  // Renames a file or directory, replacing an existing file at to; fails when to is
  // an existing directory.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // Opens for reading and writing, never through a link at the last element:
  // Exclusive fails on any existing entry, Truncate and Append on a link or directory.
  virtual base::Result<std::unique_ptr<File>> Create(const std::string& path, CreateMode mode) = 0;
  // Opens an existing file for reading (following links, as Stat does).
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // The entries of a directory (without "." and ".."), sorted by name in byte order;
  // the entries are described as Lstat does, never followed.
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
};

// Replaces the file at path with content as one step: the bytes go to a new file named
// by tmpPattern (a full path whose last "*" becomes a random hexadecimal number, so two
// writers never share it), are flushed to the device, and that file is renamed over
// path. On any failure the temporary file is removed and path is left as it was; the
// error is the file system's, for the caller to say what was being written.
//
//   if (auto err = host::WriteFileAtomic(fs, target, dir + "\\.state-*.tmp", text))
//     return base::Errorf("state: %w", err);
base::Error WriteFileAtomic(FileSystem& fs, const std::string& path, const std::string& tmpPattern,
                            std::string_view content);

// The production file system of the running platform. On Linux it is
// MappedFileSystem("/"), so the tools take ordinary POSIX paths.
std::shared_ptr<FileSystem> NativeFileSystem();

// Where the mapped binding puts a path: a drive path "C:\a\b" (or "c:/a/b") becomes
// root/C/a/b (drive letter upper-cased, "." and ".." resolved the way Windows
// resolves them, so a path never climbs out of its drive, other components kept as
// given); a path without a drive ("\tmp\x" or "/tmp/x", as winpath functions leave
// a POSIX path) is a POSIX path with backslashes turned into slashes. UNC and device
// paths ("\\host\share", "\\?\C:\x") and drive-relative paths ("C:x") give
// ErrUnsupportedPath.
base::Result<std::string> MapWindowsPath(std::string_view root, std::string_view path);

// The POSIX binding over MapWindowsPath(root, path), defined in Linux builds only.
// Links report kAttrReparsePoint; an entry is created with mode 0644 (files) or
// 0755 (directories) before the umask.
std::shared_ptr<FileSystem> MappedFileSystem(const std::string& root);

}  // namespace host
