// The message box's portable half: exact style values, UTF-16 texts, refusal of
// texts with NUL characters and logging of a failed call.
#include "instmsg/messagebox.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "instmsg/kinds.h"
#include "instmsg/messages.h"

namespace {

// Runs showMessageBoxWith against a fake call and a fake log, so no window opens and the tests can
// inspect what would have been shown. The fake call stores the texts and style it receives and
// returns fail, which is success unless a test sets it first. Both callbacks capture this, so the
// Recorder must stay in place for as long as they are used.
struct Recorder {
  int calls = 0;
  std::u16string body, caption;
  uint32_t style = 0;
  base::Error fail;
  std::vector<std::string> log;

  instmsg::MessageBoxCall call() {
    return [this](const std::u16string& b, const std::u16string& c, uint32_t s) {
      ++calls;
      body = b;
      caption = c;
      style = s;
      return fail;
    };
  }
  base::LogFunc logf() {
    return [this](const std::string& line) { log.push_back(line); };
  }
};

TEST(MessageBox, ShowsUtf16TextsWithTheExactStyle) {
  for (bool isError : {true, false}) {
    Recorder r;
    std::string body = instmsg::Body(instmsg::Kind::FolderInUse);
    instmsg::showMessageBoxWith(r.call(), instmsg::kCaption, body, isError, r.logf());
    ASSERT_EQ(r.calls, 1);
    // The two styles differ only in the low byte, 0x10 for an error and 0x40 otherwise; the
    // 0x1D0000 part is common to both.
    EXPECT_EQ(r.style, isError ? 0x1D0010u : 0x1D0040u);
    EXPECT_EQ(base::utf8::FromUtf16(r.body), body);
    EXPECT_EQ(r.caption, u"\u0646\u0635\u0628 Kestrova");
    EXPECT_TRUE(r.log.empty());
  }
}

TEST(MessageBox, RefusesTextsWithNulAndLogsFailures) {
  struct Case {
    const char* name;
    std::string caption, body;
    base::Error fail;
    int calls;
    std::vector<std::string> log;
  } cases[] = {
      {"NUL in body",
       "cap",
       std::string("a\0b", 3),
       base::Error(),
       0,
       {"[ui] message box text: invalid argument"}},
      {"NUL in caption",
       std::string("c\0", 2),
       "body",
       base::Error(),
       0,
       {"[ui] message box caption: invalid argument"}},
      {"NUL in both reports the body",
       std::string("\0", 1),
       std::string("\0", 1),
       base::Error(),
       0,
       {"[ui] message box text: invalid argument"}},
      {"call fails",
       "cap",
       "body",
       base::New("Access is denied."),
       1,
       {"[ui] MessageBoxW failed: Access is denied."}},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.fail = c.fail;
    instmsg::showMessageBoxWith(r.call(), c.caption, c.body, true, r.logf());
    // A refused text must stop before the call, so the count stays 0. A failing call still counts
    // as 1, because the recorder increments before it returns fail.
    EXPECT_EQ(r.calls, c.calls) << c.name;
    // Comparing the whole log also proves that two bad texts give one line, not two.
    EXPECT_EQ(r.log, c.log) << c.name;
  }
}

}  // namespace
