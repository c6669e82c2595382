// Container files mapped read-only on Windows; released ranges leave the working set.
#include <windows.h>

#include "base/syserr.h"
#include "base/utf8.h"
#include "mkpayload/mkpayload.h"
#include "payload/internal.h"

namespace mkpayload {
namespace {

class win32Mapped : public MappedFile {
 public:
  win32Mapped(void* p, size_t n) : p_(p), n_(n) {}
  ~win32Mapped() override {
    if (p_ != nullptr) UnmapViewOfFile(p_);
  }
  std::string_view data() const override { return std::string_view(static_cast<const char*>(p_), n_); }
  // Unlocking pages that are not locked takes them out of the working set.
  void Release(size_t begin, size_t end) override {
    if (p_ != nullptr && begin < end && end <= n_) VirtualUnlock(static_cast<char*>(p_) + begin, end - begin);
  }

 private:
  void* p_;
  size_t n_;
};

}  // namespace

base::Result<std::unique_ptr<MappedFile>> MappedFile::Open(const std::string& path) {
  base::Result<std::string> abs = payload::absPath(path);
  if (!abs) return abs.error();
  HANDLE f = CreateFileW(base::utf8::Widen(*abs).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return base::MakePathError("open", path, base::LastSysError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f, &size)) {
    base::Error err = base::MakePathError("stat", path, base::LastSysError());
    CloseHandle(f);
    return err;
  }
  void* p = nullptr;
  if (size.QuadPart > 0) {
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (m == nullptr) {
      base::Error err = base::MakePathError("map", path, base::LastSysError());
      CloseHandle(f);
      return err;
    }
    p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    base::Error err = p == nullptr ? base::MakePathError("map", path, base::LastSysError()) : base::Error();
    CloseHandle(m);
    if (err) {
      CloseHandle(f);
      return err;
    }
  }
  CloseHandle(f);
  return std::unique_ptr<MappedFile>(std::make_unique<win32Mapped>(p, static_cast<size_t>(size.QuadPart)));
}

}  // namespace mkpayload
