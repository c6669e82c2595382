// UTF-8 <-> UTF-16 conversion, with unpaired surrogates replaced (every text of the
// program) or kept (strings of the system that must come back unchanged).
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::utf8::Lone;

TEST(Utf16, PairsLoneSurrogatesAndInvalidBytes) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::u16string wide;
    std::string replaced;  // FromUtf16(wide)
    std::string kept;      // FromUtf16(wide, Keep); ToUtf16(kept, Keep) is wide again
  } cases[] = {
      {"ASCII, BMP and a pair", u"a\u20AC\U0001F600", "a\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone high surrogate inside", std::u16string(u"x") + char16_t(0xD800) + u"y", "x" + fffd + "y",
       "x\xED\xA0\x80y"},
      {"lone low surrogate at the end", std::u16string(u"x") + char16_t(0xDC00), "x" + fffd, "x\xED\xB0\x80"},
      {"a pair the wrong way round", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, fffd + fffd,
       "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf8::FromUtf16(c.wide), c.replaced);
    EXPECT_EQ(base::utf8::FromUtf16(c.wide, Lone::Keep), c.kept);
    EXPECT_EQ(base::utf8::ToUtf16(c.kept, Lone::Keep), c.wide);
  }

  // Without Keep a surrogate's 3-byte sequence is no UTF-8: each of its bytes is
  // replaced. Invalid bytes are replaced in either mode.
  EXPECT_EQ(base::utf8::ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  for (Lone lone : {Lone::Replace, Lone::Keep}) {
    EXPECT_EQ(base::utf8::ToUtf16("a\xC0\xAF"
                                  "b\xF4\x90\x80\x80"
                                  "c\xE2\x82",
                                  lone),
              u"a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFDc\uFFFD\uFFFD");
  }
}

}  // namespace
