// The setup log's tee: standard error first and never in the way, the file's
// outcome is the result.
#include <gtest/gtest.h>

#include "base/syserr.h"
#include "setup/setuplog.h"

namespace {

// Records what a tee sends to its two outputs. Both Collect writers push their names onto one
// shared list, so the order of writes across them can be compared, and each can be told to fail.
class Collect : public base::Writer {
 public:
  explicit Collect(std::vector<std::string>* order, std::string name) : order_(order), name_(std::move(name)) {}
  base::Result<size_t> Write(std::string_view d) override {
    order_->push_back(name_);
    text += d;
    // The name and text are recorded before failing, so a failed write still shows in the order.
    if (fail) return base::New(name_ + " broken");
    return d.size();
  }
  std::string text;
  bool fail = false;

 private:
  std::vector<std::string>* order_;
  std::string name_;
};

// Lets the tee own a file while the test keeps the Collect behind it, which must outlive the tee.
class FakeFile : public host::File {
 public:
  explicit FakeFile(Collect* sink) : sink_(sink) {}
  base::Result<size_t> Write(std::string_view d) override { return sink_->Write(d); }
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Error Sync() override { return base::Error::success(); }
  base::Error Close() override { return base::Error::success(); }

 private:
  Collect* sink_;
};

TEST(SafeTee, StandardErrorFirstAndItsFailureIgnored) {
  std::vector<std::string> order;
  auto errOut = std::make_shared<Collect>(&order, "stderr");
  Collect file(&order, "file");
  setup::SafeTee tee(errOut, std::make_unique<FakeFile>(&file));

  errOut->fail = true;
  auto n = tee.Write("line one\n");
  ASSERT_TRUE(n) << n.error().message();
  // The count is the file's: eight characters and the newline.
  EXPECT_EQ(*n, 9u);
  EXPECT_EQ(file.text, "line one\n");
  EXPECT_EQ(order, (std::vector<std::string>{"stderr", "file"}));

  file.fail = true;
  auto bad = tee.Write("x");
  ASSERT_FALSE(bad);
  // Both outputs fail here, and the error that comes back is the file's.
  EXPECT_EQ(bad.error().message(), "file broken");
}

}  // namespace
