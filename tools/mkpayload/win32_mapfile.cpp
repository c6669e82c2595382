// Container files mapped read-only on Windows; released ranges leave the working set.
#include <windows.h>

#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "mkpayload/mkpayload.h"
#include "payload/internal.h"

namespace mkpayload {
namespace {

class win32Mapped : public MappedFile {
 public:
  win32Mapped(base::win::UniqueMappedView view, size_t n) : view_(std::move(view)), n_(n) {}
  std::string_view data() const override {
    return std::string_view(static_cast<const char*>(view_.get()), n_);
  }
  // Unlocking pages that are not locked takes them out of the working set.
  void Release(size_t begin, size_t end) override {
    if (view_ && begin < end && end <= n_)
      VirtualUnlock(static_cast<char*>(view_.get()) + begin, end - begin);
  }

 private:
  base::win::UniqueMappedView view_;
  size_t n_;
};

}  // namespace

base::Result<std::unique_ptr<MappedFile>> MappedFile::Open(const std::string& path) {
  base::Result<std::string> abs = payload::AbsPath(path);
  if (!abs) return abs.error();
  base::win::UniqueFileHandle f(CreateFileW(base::utf8::Widen(*abs).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return base::MakePathError("open", path, base::LastSysError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.get(), &size)) return base::MakePathError("stat", path, base::LastSysError());
  // The view keeps the mapping alive: neither the file nor the mapping handle is needed
  // once it exists.
  base::win::UniqueMappedView view;
  if (size.QuadPart > 0) {
    base::win::UniqueHandle m(CreateFileMappingW(f.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!m) return base::MakePathError("map", path, base::LastSysError());
    view.reset(MapViewOfFile(m.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view) return base::MakePathError("map", path, base::LastSysError());
  }
  return std::unique_ptr<MappedFile>(
      std::make_unique<win32Mapped>(std::move(view), static_cast<size_t>(size.QuadPart)));
}

}  // namespace mkpayload
