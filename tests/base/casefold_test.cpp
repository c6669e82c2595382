// The file-name comparison: what the system folds together and what it keeps apart.
#include "base/casefold.h"

#include <gtest/gtest.h>

namespace {

TEST(SameNameUnits, MeetsOnlyWhereTheFileSystemDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Kestrova", "KESTROVA", true},
      {"Prögram", "PRÖGRAM", true},
      {"\u00e9tat", "\u00c9TAT", true},
      {"\u212Aestrova", "Kestrova", false},  // Kelvin sign
      {"\u212Aestrova", "kestrova", false},
      {"F\u0130les", "Files", false},  // dotted capital I
      {"F\u0130les", "files", false},
      {"F\u0131les", "FILES", false},       // dotless i
      {"\u017Ftate", "state", false},       // long s
      {"\U00010428", "\U00010400", false},  // outside the 16-bit plane: not folded
      {"a", "a ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(base::SameNameUnits(c.a, c.b), c.same);
    EXPECT_EQ(base::SameNameUnits(c.b, c.a), c.same);
  }
}

// Only the 26 ASCII letters change: a UTF-8 letter's bytes, digits and signs are kept,
// so a tool's output or a digest keeps every other byte.
TEST(ASCIICase, OnlyASCIILettersChange) {
  const struct {
    const char* in;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"", "", ""},
      {"Restart 2@z", "RESTART 2@Z", "restart 2@z"},
      {"\xC3\xA4\xC3\x84", "\xC3\xA4\xC3\x84", "\xC3\xA4\xC3\x84"},  // ä Ä untouched
      {"\xFF"
       "aZ",
       "\xFF"
       "AZ",
       "\xFF"
       "az"},  // a stray byte stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::UpperASCII(c.in), c.upper) << c.in;
    EXPECT_EQ(base::LowerASCII(c.in), c.lower) << c.in;
  }
}

}  // namespace
