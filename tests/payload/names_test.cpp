// Entry-name rules: every refusal with its exact text, device names, case folding.
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "payload/internal.h"
#include "payload/payload.h"

namespace payload {
namespace {

// Near misses of the refusal rules, so a rule that grows too greedy shows up here: nul-device
// merely starts like a device name, LPT10 has one digit too many, and in COM¹x a letter follows
// the digit.
TEST(ValidateEntryPath, AcceptsOrdinaryNames) {
  for (const char* name : {"a", "a/b.txt", "console/x", "app/Kestrova.exe.config", "Kestrova Helper.exe",
                           "nul-device/x", ".hidden", "a.b.c", "engines/openvpn/openvpn.exe",
                           "Ünïcödé/ファイル", "COM0", "LPT10", "COM\xc2\xb9x", "x/.nul"}) {
    EXPECT_FALSE(ValidateEntryPath(name)) << name;
  }
  // The limit is inclusive and counts bytes: 1024 passes, while the table of refusals below has
  // 1025 failing.
  EXPECT_FALSE(ValidateEntryPath(std::string(1024, 'a')));
}

TEST(ValidateEntryPath, RefusesWithExactText) {
  struct Case {
    // std::string rather than a C string, because one case carries a NUL: "a\0b" built with length
    // 3 keeps all three bytes, where a const char* would end after the a.
    std::string name;
    std::string want;
  };
  const std::string p = "payload: refused entry path: ";
  const Case cases[] = {
      {"", p + "empty name"},
      {std::string(1025, 'a'), p + "name is 1025 bytes, above 1024"},
      {"a\xff", p + "\"a\\xff\" is not valid UTF-8"},
      {"a\\b", p + "\"a\\\\b\" holds the character '\\\\'"},
      {"c:x", p + "\"c:x\" holds the character ':'"},
      {"a<b", p + "\"a<b\" holds the character '<'"},
      {"a>b", p + "\"a>b\" holds the character '>'"},
      {"a\"b", p + "\"a\\\"b\" holds the character '\"'"},
      {"a|b", p + "\"a|b\" holds the character '|'"},
      {"a?b", p + "\"a?b\" holds the character '?'"},
      {"a*b", p + "\"a*b\" holds the character '*'"},
      {std::string("a\0b", 3), p + "\"a\\x00b\" holds the character '\\x00'"},
      {"a\nb", p + "\"a\\nb\" holds the character '\\n'"},
      {"a\x1f", p + "\"a\\x1f\" holds the character '\\x1f'"},
      {"a\x7f", p + "\"a\\x7f\" holds the character '\\x7f'"},
      {"a/./b", p + "\"a/./b\" has an empty, '.' or '..' component"},
      {"a//b", p + "\"a//b\" has an empty, '.' or '..' component"},
      {"/a", p + "\"/a\" has an empty, '.' or '..' component"},
      {"a/", p + "\"a/\" has an empty, '.' or '..' component"},
      {"../x", p + "\"../x\" has an empty, '.' or '..' component"},
      {"a/..", p + "\"a/..\" has an empty, '.' or '..' component"},
      {"name.", p + "\"name.\" has a component that ends in a dot or a space"},
      {"dir /x", p + "\"dir /x\" has a component that ends in a dot or a space"},
      {"x/name ", p + "\"x/name \" has a component that ends in a dot or a space"},
      {"CON", p + "\"CON\" has the reserved device name \"CON\""},
      {"con.txt", p + "\"con.txt\" has the reserved device name \"con.txt\""},
      {"x/Com1 .dat", p + "\"x/Com1 .dat\" has the reserved device name \"Com1 .dat\""},
      {"a/lpt\xc2\xb9/b", p + "\"a/lpt¹/b\" has the reserved device name \"lpt¹\""},
      // The rules run in order: a bad character is reported before a bad component.
      {"../a:b", p + "\"../a:b\" holds the character ':'"},
      {"nul./x", p + "\"nul./x\" has a component that ends in a dot or a space"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateEntryPath(c.name);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, ErrRefusedEntryPath));
    // The quoted part escapes backslashes, quotes, control characters and invalid bytes but leaves
    // valid text such as ¹ readable; for a device name the message repeats the component as
    // written, extension included.
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(IsReservedName, ThirtyDeviceNamesInAnyCaseAndDecoration) {
  std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* stem : {"COM", "LPT"}) {
    for (const char* d : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"}) {
      // Two stems with twelve digits each give 24 names, and the six above make 30. The last three
      // digits are the superscripts ¹, ² and ³ in UTF-8, which count as device digits too.
      devices.push_back(std::string(stem) + d);
    }
  }
  ASSERT_EQ(devices.size(), 30u);
  for (const std::string& d : devices) {
    EXPECT_TRUE(isReservedName(d)) << d;
    std::string lower = d;
    // Shifts ASCII letters only, 'C' (67) to 'c' (99); '$', digits and the two-byte superscripts
    // pass through unchanged, so the name stays valid UTF-8.
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    EXPECT_TRUE(isReservedName(lower)) << lower;
    EXPECT_TRUE(isReservedName(d + ".txt")) << d;
    // Spaces before the first dot don't hide a device name: CON followed by two spaces and .tar.gz
    // is judged as CON.
    EXPECT_TRUE(isReservedName(d + "  .tar.gz")) << d;
  }
  // The last name ends in superscript four, which is not a device digit, unlike ¹ to ³; a bare LPT
  // lacks its digit, and .nul has nothing before the dot.
  for (const char* not_reserved :
       {"console", "COM0", "COM10", "LPT", "NULL", "xCON", ".nul", "CON_", "COM\xe2\x81\xb4"}) {
    EXPECT_FALSE(isReservedName(not_reserved)) << not_reserved;
  }
}

TEST(FoldName, UnicodeUpperCaseMapping) {
  EXPECT_EQ(foldName("app/Kestrova.exe"), "APP/KESTROVA.EXE");
  EXPECT_EQ(foldName("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");  // été -> ÉTÉ
  EXPECT_EQ(foldName("\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"),
            "\xd0\xa4\xd0\x90\xd0\x99\xd0\x9b");                // файл -> ФАЙЛ
  EXPECT_EQ(foldName("\xc4\x81"), "\xc4\x80");                  // ā -> Ā (alternating range)
  // The result leaves the Latin-1 block, so subtracting 32 as for é would be wrong here: 0xFF -
  // 0x20 is 0xDF, which is ß.
  EXPECT_EQ(foldName("\xc3\xbf"), "\xc5\xb8");                  // ÿ -> Ÿ
  EXPECT_EQ(foldName("\xc7\x85"), "\xc7\x84");                  // ǅ (title case) -> Ǆ
  EXPECT_EQ(foldName("\xc3\x9f"), "\xc3\x9f");                  // ß has no single upper case
  EXPECT_EQ(foldName("\xc2\xb9"), "\xc2\xb9");                  // ¹ is not a letter
  EXPECT_EQ(foldName("\xf0\x90\x90\xa8"), "\xf0\x90\x90\x80");  // Deseret, outside the BMP
}

}  // namespace
}  // namespace payload
