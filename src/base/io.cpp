// Standard streams as Writers; both targets write through stdio.
#include "base/io.h"

#include <cstdio>

#include "base/fmt.h"

namespace base {

namespace {

// Sends bytes to a C stdio stream, or drops them, behind the Writer interface; each accessor
// creates its writer on the first call and hands later callers the same shared one.
class StdioWriter : public Writer {
 public:
  explicit StdioWriter(FILE* f) : f_(f) {}
  Result<size_t> Write(std::string_view data) override {
    if (!f_) return New("stream not available");
    size_t n = std::fwrite(data.data(), 1, data.size(), f_);
    // Runs before the length check, so even a partial write is pushed out.
    std::fflush(f_);
    if (n != data.size()) return New("short write");
    return n;
  }

 private:
  // Borrowed: the writer does not close it.
  FILE* f_;
};

class DiscardWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
};

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static auto w = std::make_shared<StdioWriter>(stderr);
  return w;
}
std::shared_ptr<Writer> Stdout() {
  static auto w = std::make_shared<StdioWriter>(stdout);
  return w;
}
std::shared_ptr<Writer> Discard() {
  static auto w = std::make_shared<DiscardWriter>();
  return w;
}

}  // namespace base
