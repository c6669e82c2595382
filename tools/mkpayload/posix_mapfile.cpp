// Container files mapped read-only on POSIX; released ranges leave the working set.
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

class posixMapped : public MappedFile {
 public:
  posixMapped(void* p, size_t n) : p_(p), n_(n) {}
  ~posixMapped() override {
    if (p_ != nullptr) munmap(p_, n_);
  }
  std::string_view data() const override { return std::string_view(static_cast<const char*>(p_), n_); }
  void Release(size_t begin, size_t end) override {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    begin = (begin + page - 1) / page * page;
    end = end >= n_ ? (n_ + page - 1) / page * page : end / page * page;
    if (p_ != nullptr && begin < end) madvise(static_cast<char*>(p_) + begin, end - begin, MADV_DONTNEED);
  }

 private:
  void* p_;
  size_t n_;
};

}  // namespace

base::Result<std::unique_ptr<MappedFile>> MappedFile::Open(const std::string& path) {
  base::Result<std::string> abs = payload::absPath(path);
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
  if (n > 0) {
    p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      base::Error err = base::MakePathError("mmap", path, base::LastSysError());
      ::close(fd);
      return err;
    }
    madvise(p, n, MADV_SEQUENTIAL);
  }
  ::close(fd);
  return std::unique_ptr<MappedFile>(std::make_unique<posixMapped>(p, n));
}

}  // namespace mkpayload
