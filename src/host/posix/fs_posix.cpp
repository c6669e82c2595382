// The POSIX binding of the file-system seam: Windows drive paths mapped onto a
// directory, links reported as reparse points and never followed where Windows
// would not follow them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/syserr.h"
#include "base/winpath.h"
#include "host/fs.h"

namespace host {
namespace {

base::Error pathErr(const char* op, const std::string& path, int code) {
  return base::MakePathError(op, path, base::FromSysCode(static_cast<uint32_t>(code)));
}

base::WallTime wallTime(const struct timespec& ts) {
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(d));
}

// The Windows view of an entry. linkToDir tells whether a link leads to a
// directory, which Windows marks with the directory bit as well.
FileInfo toInfo(std::string name, const struct stat& st, bool linkToDir) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.modified = wallTime(st.st_mtim);
  if (S_ISLNK(st.st_mode)) {
    fi.attributes = kAttrReparsePoint | (linkToDir ? kAttrDirectory : 0);
  } else if (S_ISDIR(st.st_mode)) {
    fi.attributes = kAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    fi.attributes = (st.st_mode & S_IWUSR) ? kAttrNormal : kAttrReadonly;
    fi.size = static_cast<uint64_t>(st.st_size);
  } else {
    fi.attributes = kAttrDevice;
  }
  return fi;
}

// Whether a link at dirfd/name (or at the path, with AT_FDCWD) leads to a directory.
bool leadsToDir(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Joins a name below a path as the caller spelled it, for error texts.
std::string shownJoin(const std::string& dir, const std::string& name) {
  bool windows = dir.find('\\') != std::string::npos || !base::winpath::VolumeName(dir).empty();
  char sep = windows ? '\\' : '/';
  if (!dir.empty() && base::winpath::IsSeparator(dir.back())) return dir + name;
  return dir + sep + name;
}

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return base::MakePathError("write", name_, ErrClosed);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathErr("write", name_, errno);
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::MakePathError("read", name_, ErrClosed);
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return pathErr("read", name_, errno);
    }
  }

  base::Error Sync() override {
    if (fd_ < 0) return base::MakePathError("sync", name_, ErrClosed);
    if (::fsync(fd_) != 0) return pathErr("sync", name_, errno);
    return base::Error::success();
  }

  base::Error Close() override {
    if (fd_ < 0) return base::MakePathError("close", name_, ErrClosed);
    int fd = fd_;
    fd_ = -1;  // closed even when close reports an error: retrying could hit a reused fd
    if (::close(fd) != 0 && errno != EINTR) return pathErr("close", name_, errno);
    return base::Error::success();
  }

 private:
  int fd_;
  std::string name_;
};

// Reads the names in an open directory (taking over fd), without "." and "..".
base::Error listNames(int fd, std::vector<std::string>* names) {
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return base::FromSysCode(static_cast<uint32_t>(e));
  }
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(d);
    if (!ent) break;
    std::string name = ent->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  int e = errno;
  closedir(d);
  if (e != 0) return base::FromSysCode(static_cast<uint32_t>(e));
  return base::Error::success();
}

class MappedFs : public FileSystem {
 public:
  explicit MappedFs(std::string root) : root_(std::move(root)) {}

  base::Result<FileInfo> Lstat(const std::string& path) override {
    auto p = sysPath("lstat", path);
    if (!p) return p.error();
    struct stat st;
    if (::lstat(p->c_str(), &st) != 0) return pathErr("lstat", path, errno);
    bool linkToDir = S_ISLNK(st.st_mode) && leadsToDir(AT_FDCWD, p->c_str());
    return toInfo(base::winpath::Base(path), st, linkToDir);
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    auto p = sysPath("stat", path);
    if (!p) return p.error();
    struct stat st;
    if (::stat(p->c_str(), &st) != 0) return pathErr("stat", path, errno);
    return toInfo(base::winpath::Base(path), st, false);
  }

  base::Error Mkdir(const std::string& path) override {
    auto p = sysPath("mkdir", path);
    if (!p) return p.error();
    if (::mkdir(p->c_str(), 0755) != 0) return pathErr("mkdir", path, errno);
    return base::Error::success();
  }

  base::Error Remove(const std::string& path) override {
    auto p = sysPath("remove", path);
    if (!p) return p.error();
    // unlink removes a link itself; only a real directory falls through to rmdir.
    if (::unlink(p->c_str()) == 0) return base::Error::success();
    int e = errno;
    if (::rmdir(p->c_str()) == 0) return base::Error::success();
    // Report the error of the call that fits the entry: rmdir's for a directory.
    if (errno != ENOTDIR) e = errno;
    return pathErr("remove", path, e);
  }

  base::Error RemoveAll(const std::string& path) override {
    auto p = sysPath("unlinkat", path);
    if (!p) return p.error();
    struct stat st;
    if (::lstat(p->c_str(), &st) != 0) {
      if (errno == ENOENT) return base::Error::success();
      return pathErr("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) return unlinkAt(AT_FDCWD, p->c_str(), path, 0);
    int fd = ::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return base::Error::success();
      // Replaced by a link or file since the lstat: remove that entry itself.
      if (errno == ENOTDIR || errno == ELOOP) return unlinkAt(AT_FDCWD, p->c_str(), path, 0);
      return pathErr("open", path, errno);
    }
    base::Error first = removeContents(fd, path);
    ::close(fd);
    base::Error last = unlinkAt(AT_FDCWD, p->c_str(), path, AT_REMOVEDIR);
    return first ? first : last;
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    auto f = sysPath("rename", from);
    if (!f) return f.error();
    auto t = sysPath("rename", to);
    if (!t) return t.error();
    // rename(2) would replace an empty directory; Windows never does, and callers
    // rely on the failure to avoid clobbering a directory.
    struct stat tst, fst;
    if (::lstat(t->c_str(), &tst) == 0 && S_ISDIR(tst.st_mode)) {
      if (::lstat(f->c_str(), &fst) != 0) return linkErr(from, to, errno);
      if (fst.st_dev != tst.st_dev || fst.st_ino != tst.st_ino || *f == *t) return linkErr(from, to, EEXIST);
    }
    if (::rename(f->c_str(), t->c_str()) != 0) return linkErr(from, to, errno);
    return base::Error::success();
  }

  base::Result<std::unique_ptr<File>> Create(const std::string& path, CreateMode mode) override {
    auto p = sysPath("open", path);
    if (!p) return p.error();
    // O_NOFOLLOW: a link at the last element makes Truncate fail (O_EXCL already
    // refuses it) instead of writing to the link's target.
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= mode == CreateMode::Exclusive ? O_EXCL : mode == CreateMode::Truncate ? O_TRUNC : O_APPEND;
    int fd = ::open(p->c_str(), flags, 0644);
    if (fd < 0) return pathErr("open", path, errno);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  base::Result<std::unique_ptr<File>> Open(const std::string& path) override {
    auto p = sysPath("open", path);
    if (!p) return p.error();
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathErr("open", path, errno);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    auto p = sysPath("open", path);
    if (!p) return p.error();
    int fd = ::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pathErr("open", path, errno);
    int statFd = ::dup(fd);
    if (statFd < 0) {
      int e = errno;
      ::close(fd);
      return pathErr("readdir", path, e);
    }
    std::vector<std::string> names;
    base::Error err = listNames(fd, &names);
    std::vector<FileInfo> out;
    for (const std::string& name : names) {
      if (err) break;
      struct stat st;
      if (fstatat(statFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // deleted since it was listed
        err = base::FromSysCode(static_cast<uint32_t>(errno));
        break;
      }
      bool linkToDir = S_ISLNK(st.st_mode) && leadsToDir(statFd, name.c_str());
      out.push_back(toInfo(name, st, linkToDir));
    }
    ::close(statFd);
    if (err) return base::MakePathError("readdir", path, err);
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

 private:
  base::Result<std::string> sysPath(const char* op, const std::string& path) {
    // The kernel would stop at a NUL and act on a shorter path.
    if (path.find('\0') != std::string::npos) return pathErr(op, path, EINVAL);
    auto p = MapWindowsPath(root_, path);
    if (!p) return base::MakePathError(op, path, p.error());
    return p;
  }

  static base::Error linkErr(const std::string& from, const std::string& to, int code) {
    return base::Make<LinkError>("rename", from, to, base::FromSysCode(static_cast<uint32_t>(code)));
  }

  // Deletes one entry; a missing entry is success.
  static base::Error unlinkAt(int dirfd, const char* name, const std::string& shown, int flags) {
    if (unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return base::Error::success();
    return pathErr("unlinkat", shown, errno);
  }

  // Empties the directory open as fd: unlinkat removes files and links as
  // themselves; a directory is opened with O_NOFOLLOW relative to its parent, so a
  // link swapped in meanwhile is never entered.
  static base::Error removeContents(int fd, const std::string& shown) {
    int listFd = ::dup(fd);
    if (listFd < 0) return pathErr("readdir", shown, errno);
    std::vector<std::string> names;
    if (base::Error err = listNames(listFd, &names)) return base::MakePathError("readdir", shown, err);
    base::Error first;
    auto keep = [&first](base::Error err) {
      if (err && !first) first = err;
    };
    for (const std::string& name : names) {
      std::string child = shownJoin(shown, name);
      if (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) {
        keep(pathErr("unlinkat", child, errno));
        continue;
      }
      int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        keep(pathErr("unlinkat", child, errno));
        continue;
      }
      keep(removeContents(sub, child));
      ::close(sub);
      keep(unlinkAt(fd, name.c_str(), child, AT_REMOVEDIR));
    }
    return first;
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<FileSystem> MappedFileSystem(const std::string& root) {
  return std::make_shared<MappedFs>(root);
}

std::shared_ptr<FileSystem> NativeFileSystem() {
  static const std::shared_ptr<FileSystem> fs = MappedFileSystem("/");
  return fs;
}

}  // namespace host
