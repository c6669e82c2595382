// Container files mapped read-only on POSIX; released ranges leave the working set.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/syserr.h"
#include "base/winpath.h"
#include "mkpayload/mkpayload.h"
#include "payload/internal.h"

namespace mkpayload {
namespace {

// Maps a container file read-only and serves its bytes in two ways: as one view over the mapping,
// and through a read function that uses the file descriptor. Open hands both the mapping and the
// descriptor to the object, whose destructor gives them back, so no view or read function may be
// used after it is gone. As the reader moves on, Release drops the pages behind it and asks for
// the next stretch ahead.
class posixMapped : public MappedFile {
 public:
  posixMapped(void* p, size_t n, int fd) : p_(p), n_(n), fd_(fd) {}
  ~posixMapped() override {
    if (p_ != nullptr) munmap(p_, n_);
    ::close(fd_);
  }
  std::string_view data() const override { return std::string_view(static_cast<const char*>(p_), n_); }
  void Release(size_t begin, size_t end) override {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (p_ == nullptr) return;
    // Only whole pages inside the range are dropped, since its edge pages may hold bytes of a
    // neighbour. With 4096-byte pages, 5000 to 20000 becomes 8192 to 16384. At the end of the file
    // the last, partly filled page goes too.
    size_t from = (begin + page - 1) / page * page;
    size_t to = end >= n_ ? (n_ + page - 1) / page * page : end / page * page;
    if (from < to) madvise(static_cast<char*>(p_) + from, to - from, MADV_DONTNEED);
    // The decoder reads on from end: map the next stretch in one call instead of taking
    // a page fault every few pages of it. Only a hint; older kernels refuse it.
    if (end < n_) {
      // madvise needs a page-aligned address, so the start is rounded down.
      size_t start = end / page * page;
      madvise(static_cast<char*>(p_) + start, std::min(n_ - start, payload::kReleaseStep), kPopulateRead);
    }
  }
  payload::ReadAtFunc ReadAt() override {
    return [fd = fd_](size_t offset, char* buf, size_t n) {
      while (n > 0) {
        ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // The end of the file before n bytes also fails: callers get the full count or false.
        if (got <= 0) return false;
        buf += got;
        offset += static_cast<size_t>(got);
        n -= static_cast<size_t>(got);
      }
      return true;
    };
  }

#ifdef MADV_POPULATE_READ
  static constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
  static constexpr int kPopulateRead = 22;
#endif

 private:
  void* p_;
  size_t n_;
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<MappedFile>> MappedFile::Open(const std::string& path) {
  base::Result<std::string> abs = payload::AbsPath(path);
  if (!abs) return abs.error();
  std::string sys = base::winpath::ToSlash(*abs);
  int fd = ::open(sys.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::MakePathError("open", path, base::LastSysError());
  struct stat st;
  if (fstat(fd, &st) != 0) {
    base::Error err = base::MakePathError("stat", path, base::LastSysError());
    ::close(fd);
    return err;
  }
  size_t n = static_cast<size_t>(st.st_size);
  void* p = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null pointer and yields an empty view.
  if (n > 0) {
    p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      base::Error err = base::MakePathError("mmap", path, base::LastSysError());
      ::close(fd);
      return err;
    }
    madvise(p, n, MADV_SEQUENTIAL);
    madvise(p, std::min(n, payload::kReleaseStep), posixMapped::kPopulateRead);
  }
  return std::unique_ptr<MappedFile>(std::make_unique<posixMapped>(p, n, fd));
}

}  // namespace mkpayload
