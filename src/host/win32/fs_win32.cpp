// The Windows binding of the file-system seam: wide-character calls, long paths,
// and reparse points (links, junctions) treated as entries of their own.
#include <windows.h>

#include <algorithm>
#include <string_view>

#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "host/fs.h"

namespace host {
namespace {

using base::win::UniqueFileHandle;
using base::win::UniqueFindHandle;

// What the system answers when a name leads through a link it should not follow.
constexpr DWORD kErrCantResolveFilename = 1921;  // ERROR_CANT_RESOLVE_FILENAME

base::Error pathErr(const char* op, const std::string& path, DWORD code) {
  return base::MakePathError(op, path, base::FromSysCode(code));
}

base::WallTime wallTime(const FILETIME& ft) {
  // FILETIME counts 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  int64_t sinceUnix = static_cast<int64_t>(ticks) - 116444736000000000LL;
  auto d = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(sinceUnix);
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(d));
}

FileInfo toInfo(std::string name, DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& mtime) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.attributes = attrs;
  if (!(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    fi.size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  }
  fi.modified = wallTime(mtime);
  return fi;
}

// The path in the form the wide calls take: every full path with the "\\?\" prefix
// (base::winpath::Extended), so that names the Win32 layer would rewrite ("CON",
// "aux.txt", a trailing dot or blank) and long paths reach the file system as they
// are; an uninstall could otherwise never remove such an entry.
base::Result<std::wstring> sysPath(const char* op, const std::string& path) {
  // A NUL would end the wide string early and name another entry.
  if (path.find('\0') != std::string::npos) return pathErr(op, path, ERROR_INVALID_NAME);
  return base::utf8::Widen(base::winpath::Extended(path));
}

class WinFile : public File {
 public:
  WinFile(UniqueFileHandle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  base::Result<size_t> Write(std::string_view data) override {
    if (!h_) return base::MakePathError("write", name_, ErrClosed);
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(h_.get(), data.data() + done, chunk, &n, nullptr))
        return pathErr("write", name_, GetLastError());
      done += n;
    }
    return done;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!h_) return base::MakePathError("read", name_, ErrClosed);
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h_.get(), buf, want, &got, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
      return pathErr("read", name_, e);
    }
    return static_cast<size_t>(got);
  }

  base::Error Sync() override {
    if (!h_) return base::MakePathError("sync", name_, ErrClosed);
    if (!FlushFileBuffers(h_.get())) return pathErr("sync", name_, GetLastError());
    return base::Error::success();
  }

  base::Error Close() override {
    if (!h_) return base::MakePathError("close", name_, ErrClosed);
    if (DWORD e = h_.close()) return pathErr("close", name_, e);
    return base::Error::success();
  }

 private:
  UniqueFileHandle h_;
  std::string name_;
};

// The entry's own attributes (links not followed); ERROR_SHARING_VIOLATION (a
// file such as pagefile.sys) falls back to the directory listing, which still knows.
bool ownAttributes(const std::wstring& p, WIN32_FILE_ATTRIBUTE_DATA* out, DWORD* err) {
  if (GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, out)) return true;
  *err = GetLastError();
  if (*err != ERROR_SHARING_VIOLATION) return false;
  WIN32_FIND_DATAW fd;
  UniqueFindHandle found(FindFirstFileW(p.c_str(), &fd));
  if (!found) {
    *err = GetLastError();
    return false;
  }
  out->dwFileAttributes = fd.dwFileAttributes;
  out->ftCreationTime = fd.ftCreationTime;
  out->ftLastAccessTime = fd.ftLastAccessTime;
  out->ftLastWriteTime = fd.ftLastWriteTime;
  out->nFileSizeHigh = fd.nFileSizeHigh;
  out->nFileSizeLow = fd.nFileSizeLow;
  return true;
}

// Deletes a directory link or junction as itself. It is opened without following
// and deleted through that handle only when the handle is still the reparse point:
// a system that followed the link anyway (Wine resolves Unix symlinks) would
// otherwise delete the target.
DWORD removeReparseDir(const std::wstring& p) {
  UniqueFileHandle h(CreateFileW(
      p.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return GetLastError();
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h.get(), &bi)) return GetLastError();
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return kErrCantResolveFilename;
  FILE_DISPOSITION_INFO di{};
  di.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &di, sizeof di)) return GetLastError();
  return ERROR_SUCCESS;
}

// Deletes one entry whose own attributes are known; a read-only file loses the
// attribute and is tried once more.
DWORD removeEntry(const std::wstring& p, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return removeReparseDir(p);
    return RemoveDirectoryW(p.c_str()) ? ERROR_SUCCESS : GetLastError();
  }
  if (DeleteFileW(p.c_str())) return ERROR_SUCCESS;
  DWORD e = GetLastError();
  if (e != ERROR_ACCESS_DENIED || !(attrs & FILE_ATTRIBUTE_READONLY)) return e;
  if (!SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) return e;
  if (DeleteFileW(p.c_str())) return ERROR_SUCCESS;
  e = GetLastError();
  SetFileAttributesW(p.c_str(), attrs);  // still there: leave it as it was
  return e;
}

bool missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Lists a directory (without "." and ".."); each entry as FindFirstFileW reports
// it, which is the entry itself, never a link's target.
DWORD listDir(const std::string& path, std::vector<WIN32_FIND_DATAW>* out) {
  std::string pattern = path;
  if (pattern.empty() || !base::winpath::IsSeparator(pattern.back())) pattern += '\\';
  pattern += '*';
  auto p = sysPath("open", pattern);
  if (!p) return ERROR_INVALID_NAME;
  WIN32_FIND_DATAW fd;
  UniqueFindHandle h(FindFirstFileW(p->c_str(), &fd));
  if (!h) return GetLastError();
  DWORD err = ERROR_SUCCESS;
  do {
    std::wstring_view name(fd.cFileName);
    if (name != L"." && name != L"..") out->push_back(fd);
  } while (FindNextFileW(h.get(), &fd));
  err = GetLastError();
  return err == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : err;
}

std::string joinShown(const std::string& dir, const std::string& name) {
  if (!dir.empty() && base::winpath::IsSeparator(dir.back())) return dir + name;
  return dir + '\\' + name;
}

class WinFs : public FileSystem {
 public:
  base::Result<FileInfo> Lstat(const std::string& path) override {
    auto p = sysPath("lstat", path);
    if (!p) return p.error();
    WIN32_FILE_ATTRIBUTE_DATA ad;
    DWORD e = 0;
    if (!ownAttributes(*p, &ad, &e)) return pathErr("lstat", path, e);
    return toInfo(base::winpath::Base(path), ad.dwFileAttributes, ad.nFileSizeHigh, ad.nFileSizeLow,
                  ad.ftLastWriteTime);
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    auto p = sysPath("stat", path);
    if (!p) return p.error();
    WIN32_FILE_ATTRIBUTE_DATA ad;
    DWORD e = 0;
    if (!ownAttributes(*p, &ad, &e)) return pathErr("stat", path, e);
    if (!(ad.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return toInfo(base::winpath::Base(path), ad.dwFileAttributes, ad.nFileSizeHigh, ad.nFileSizeLow,
                    ad.ftLastWriteTime);
    }
    // A reparse point: opening it without FILE_FLAG_OPEN_REPARSE_POINT follows it.
    UniqueFileHandle h(CreateFileW(p->c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return pathErr("stat", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(h.get(), &bi)) return pathErr("stat", path, GetLastError());
    return toInfo(base::winpath::Base(path), bi.dwFileAttributes, bi.nFileSizeHigh, bi.nFileSizeLow,
                  bi.ftLastWriteTime);
  }

  base::Error Mkdir(const std::string& path) override {
    auto p = sysPath("mkdir", path);
    if (!p) return p.error();
    if (!CreateDirectoryW(p->c_str(), nullptr)) return pathErr("mkdir", path, GetLastError());
    return base::Error::success();
  }

  base::Error Remove(const std::string& path) override {
    auto p = sysPath("remove", path);
    if (!p) return p.error();
    DWORD attrs = GetFileAttributesW(p->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return pathErr("remove", path, GetLastError());
    if (DWORD e = removeEntry(*p, attrs)) return pathErr("remove", path, e);
    return base::Error::success();
  }

  base::Error RemoveAll(const std::string& path) override {
    auto p = sysPath("remove", path);
    if (!p) return p.error();
    DWORD attrs = GetFileAttributesW(p->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD e = GetLastError();
      if (missing(e)) return base::Error::success();
      return pathErr("remove", path, e);
    }
    return removeTree(path, *p, attrs);
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    auto f = sysPath("rename", from);
    if (!f) return f.error();
    auto t = sysPath("rename", to);
    if (!t) return t.error();
    if (!MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return base::Make<LinkError>("rename", from, to, base::FromSysCode(GetLastError()));
    }
    return base::Error::success();
  }

  base::Result<std::unique_ptr<File>> Create(const std::string& path, CreateMode mode) override {
    auto p = sysPath("open", path);
    if (!p) return p.error();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link at the path as itself. Truncate and Append use
    // OPEN_ALWAYS and empty or seek the file only after checking the handle is not a
    // reparse point, so a link is neither written through nor overwritten.
    DWORD disposition = mode == CreateMode::Exclusive ? CREATE_NEW : OPEN_ALWAYS;
    UniqueFileHandle h(CreateFileW(p->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    if (!h) return pathErr("open", path, GetLastError());
    if (mode != CreateMode::Exclusive) {
      BY_HANDLE_FILE_INFORMATION bi;
      if (!GetFileInformationByHandle(h.get(), &bi)) return pathErr("open", path, GetLastError());
      if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return pathErr("open", path, kErrCantResolveFilename);
      if (mode == CreateMode::Truncate && !SetEndOfFile(h.get()))
        return pathErr("open", path, GetLastError());
      LARGE_INTEGER zero{};
      if (mode == CreateMode::Append && !SetFilePointerEx(h.get(), zero, nullptr, FILE_END))
        return pathErr("open", path, GetLastError());
    }
    return std::unique_ptr<File>(std::make_unique<WinFile>(std::move(h), path));
  }

  base::Result<std::unique_ptr<File>> Open(const std::string& path) override {
    auto p = sysPath("open", path);
    if (!p) return p.error();
    UniqueFileHandle h(CreateFileW(p->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return pathErr("open", path, GetLastError());
    return std::unique_ptr<File>(std::make_unique<WinFile>(std::move(h), path));
  }

  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    if (auto p = sysPath("open", path); !p) return p.error();
    std::vector<WIN32_FIND_DATAW> found;
    if (DWORD e = listDir(path, &found)) return pathErr("open", path, e);
    std::vector<FileInfo> out;
    out.reserve(found.size());
    for (const WIN32_FIND_DATAW& fd : found) {
      out.push_back(toInfo(base::utf8::Narrow(fd.cFileName), fd.dwFileAttributes, fd.nFileSizeHigh,
                           fd.nFileSizeLow, fd.ftLastWriteTime));
    }
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

 private:
  // Removes path (whose own attributes are attrs): a reparse point or file as
  // itself, a real directory after its contents. Entries that vanish count as removed.
  base::Error removeTree(const std::string& shown, const std::wstring& p, DWORD attrs) {
    base::Error first;
    bool realDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
    if (realDir) {
      std::vector<WIN32_FIND_DATAW> found;
      DWORD e = listDir(shown, &found);
      if (e && !missing(e)) return pathErr("open", shown, e);
      for (const WIN32_FIND_DATAW& fd : found) {
        std::string child = joinShown(shown, base::utf8::Narrow(fd.cFileName));
        auto cp = sysPath("remove", child);
        if (!cp) {
          if (!first) first = cp.error();
          continue;
        }
        base::Error err = removeTree(child, *cp, fd.dwFileAttributes);
        if (err && !first) first = err;
      }
    }
    DWORD e = removeEntry(p, attrs);
    if (e && !missing(e) && !first) first = pathErr("remove", shown, e);
    return first;
  }
};

}  // namespace

std::shared_ptr<FileSystem> NativeFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<WinFs>();
  return fs;
}

}  // namespace host
