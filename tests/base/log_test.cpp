// The process logger: prefixes, one line per call, and serialisation across tasks.
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace {

// Keeps everything written in memory and counts the calls, so a test can check both the text and
// how it was split into writes.
class Collect : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    // Up to four threads log at once. The lock protects the string and the counter, but it would
    // not hide a line sent in several pieces: those could still interleave, and the write count
    // would rise.
    std::lock_guard<std::mutex> lk(mu);
    text += d;
    ++writes;
    return d.size();
  }
  std::mutex mu;
  std::string text;
  int writes = 0;
};

TEST(Logger, PrefixModesAndLineFeeds) {
  auto out = std::make_shared<Collect>();
  base::Logger log(out, base::LogPrefix::TimeMicros);
  log.Printf("[install] target: %s", "C:\\x");
  log.SetPrefix(base::LogPrefix::DateTime);
  log.Print("already ended\n");
  log.SetPrefix(base::LogPrefix::None);
  log.Print("");
  // The whole text has to match, so the pattern also fixes the line feeds: one added to the first
  // text, none added to the text that already ends in one, and a bare one for the empty text.
  std::regex want(
      R"(\d\d:\d\d:\d\d\.\d{6} \[install\] target: C:\\x\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d already ended\n\n)");
  EXPECT_TRUE(std::regex_match(out->text, want)) << out->text;
}

TEST(Logger, ConcurrentLinesStayWhole) {
  auto out = std::make_shared<Collect>();
  base::Logger log(out, base::LogPrefix::None);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Printf("task %d line %d", t, i);
    });
  }
  for (auto& th : ts) th.join();
  // 4 threads of 200 lines give 800 writes if each line, with its line feed, reaches the writer in
  // one call.
  EXPECT_EQ(out->writes, 800);
  std::regex line(R"(task \d line \d+)");
  size_t start = 0, n = 0;
  while (start < out->text.size()) {
    size_t end = out->text.find('\n', start);
    EXPECT_TRUE(std::regex_match(out->text.substr(start, end - start), line));
    start = end + 1;
    ++n;
  }
  EXPECT_EQ(n, 800u);
}

// A tool's output as it reaches the log: Windows line ends, padded and blank lines.
TEST(LogLines, OneLinePerLineWithTextTrailingBlanksDropped) {
  const struct {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"SERVICE_NAME: k\r\n        STATE : 4  RUNNING \r\n",
       {"SERVICE_NAME: k", "        STATE : 4  RUNNING"}},
      {"\r\n \t\r\na\n\n  b\t\n", {"a", "  b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The lines arrive one by one through the callback, so their order is compared too.
    base::LogLines([&](const std::string& l) { got.push_back(l); }, c.in);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

}  // namespace
