// The users' kill-switch mode: the settings text, the capped reading, the profile
// list's filter, and the settings file read from disk as itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/fmt.h"
#include "killswitch/upgradeblock.h"
#include "test_tempdir.h"

namespace {

namespace fs = std::filesystem;

// Key names match without regard to case, but the value has to be exactly "Always" and the enabled
// flag has to be a JSON true, not 1 or "true". The whole text must parse as one object with both
// keys at its top level, so a broken later member or a trailing " x" turns a good pair into false.
// One leading byte order mark is skipped, a second one is not. The mark stands in a literal of its
// own because a raw string would keep \xEF as four characters.
TEST(SettingsSaysAlways, OnlyEnabledAndExactlyAlways) {
  struct Case {
    std::string text;
    bool always;
  } cases[] = {
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})", true},
      {"\xEF\xBB\xBF"
       R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})",
       true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})",
       false},
      {R"({"killswitchenabled":true,"KILLSWITCHACTIVATION":"Always","Theme":"dark","Servers":[1,2]})", true},
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":"always"})", false},
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":"ALWAYS"})", false},
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always "})", false},
      {R"({"KillSwitchEnabled":false,"KillSwitchActivation":"Always"})", false},
      {R"({"KillSwitchEnabled":"true","KillSwitchActivation":"Always"})", false},
      {R"({"KillSwitchEnabled":1,"KillSwitchActivation":"Always"})", false},
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":null})", false},
      {R"({"KillSwitchEnabled":true})", false},
      {R"({"KillSwitchActivation":"Always"})", false},
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always","Extra":{"deep":[}})", false},
      // The last key equal without regard to case wins, whatever its case.
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always","killswitchactivation":"Never"})", false},
      {R"({"KillSwitchEnabled":true,"killswitchactivation":"Never","KillSwitchActivation":"Always"})", true},
      {R"({"Settings":{"KillSwitchEnabled":true,"KillSwitchActivation":"Always"}})", false},
      {R"([{"KillSwitchEnabled":true,"KillSwitchActivation":"Always"}])", false},
      {R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"} x)", false},
      {"", false},
  };
  // The rows have no names, so the quoted text is what tells which one failed.
  for (const Case& c : cases)
    EXPECT_EQ(killswitch::SettingsSaysAlways(c.text), c.always) << base::Quote(c.text);
}

// The source below hands its bytes out in pieces, so the cap is checked on the sum of many short
// reads as well as on a single large one.
TEST(ReadLimited, AtMostOneMebibyte) {
  constexpr size_t MiB = 1 << 20;
  struct Case {
    size_t size;
    // The most that one call hands out: 1000 bytes in pieces of 7 take 142 full calls and one of 6
    // bytes, and then a call that returns 0 for the end.
    size_t chunk;
    // The end of the data answers with an error instead of 0. The 1000 bytes already delivered
    // must then be dropped, not returned as if they were the whole file.
    bool failAtEnd;
    bool read;
  } cases[] = {
      {0, 7, false, true},        {1000, 7, false, true},        {MiB, 4096, false, true},
      {MiB, 100000, false, true}, {MiB + 1, 4096, false, false}, {5 * MiB, MiB * 2, false, false},
      {1000, 100, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("size %d chunk %d fail %t", c.size, c.chunk, c.failAtEnd));
    size_t pos = 0;
    size_t calls = 0;
    auto got = killswitch::readLimited([&](char* buf, size_t n) -> base::Result<size_t> {
      ++calls;
      if (pos == c.size && c.failAtEnd) return base::New("device error");
      // The smallest of the room in the buffer, the piece size and what is left. As k never
      // exceeds what is left, pos cannot pass c.size and the unsigned subtraction cannot wrap.
      size_t k = std::min({n, c.chunk, c.size - pos});
      // Each byte depends on its position in the whole data, not in the piece, so the last byte
      // shows whether the pieces were joined in order. For 1000 bytes it is 999 % 26 = 11, an 'l'.
      for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos + i) % 26);
      pos += k;
      return k;
    });
    ASSERT_EQ(got.has_value(), c.read);
    if (got) {
      EXPECT_EQ(got->size(), c.size);
      // back() on an empty string is undefined, so the empty row stops at the size check.
      if (c.size > 0) {
        EXPECT_EQ(got->back(), static_cast<char>('a' + (c.size - 1) % 26));
      }
    }
    // pos counts what was really handed out. The row with 5 MiB offers up to 2 MiB per call, so
    // only the size of the buffer passed in can keep it to the cap plus the one byte that tells
    // "exactly full" from "too big".
    EXPECT_LE(pos, MiB + 1) << "never more than one byte beyond the cap is asked for";
  }
}

TEST(AnySettingsSaysAlways, TheFirstReadableFileThatSaysAlwaysAnswers) {
  // "a" cannot be read, "b" is readable but has the value in the wrong case, and both "c" and "d"
  // would answer true.
  std::map<std::string, std::optional<std::string>> files = {
      {"a", std::nullopt},
      {"b", R"({"KillSwitchEnabled":true,"KillSwitchActivation":"always"})"},
      {"c", R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})"},
      {"d", R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})"},
  };
  std::vector<std::string> read;
  auto reader = [&](const std::string& p) {
    // Noted before the answer is looked up, so unreadable files count as asked too.
    read.push_back(p);
    return files[p];
  };
  EXPECT_TRUE(killswitch::anySettingsSaysAlways({"a", "b", "c", "d"}, reader));
  // "d" is missing from the record: the search stops at the first file that says yes, and the
  // unreadable "a" did not end it early.
  EXPECT_EQ(read, (std::vector<std::string>{"a", "b", "c"}));
  // The reader only appends, so without this the three earlier paths would be counted again below.
  read.clear();
  EXPECT_FALSE(killswitch::anySettingsSaysAlways({"a", "b"}, reader));
  EXPECT_EQ(read.size(), 2u);
  EXPECT_FALSE(killswitch::anySettingsSaysAlways({}, reader));
}

TEST(SettingsPathsOf, AccountsWithAPlainLocalProfileFolderInListOrder) {
  // One profile folder, or the error from reading it, for each account. The rows differ in what
  // should rule them out: the kind of account, the spelling of its name, or the form of the path.
  std::map<std::string, base::Result<std::string>> images = {
      {"S-1-5-18", std::string("C:\\Windows\\system32\\config\\systemprofile")},
      {"S-1-5-21-1-2-3-1001", std::string("C:\\Users\\ann")},
      {"S-1-5-21-1-2-3-1002", std::string("%SystemDrive%\\Users\\eve")},
      {"S-1-12-1-77-88-99-100", std::string("D:\\Profiles\\bob")},
      {"S-1-5-21-1-2-3-1003", std::string("Users\\relative")},
      {"S-1-5-21-1-2-3-1004", std::string("\\\\server\\share\\carl")},
      {"S-1-5-21-1-2-3-1005", std::string("\\\\?\\C:\\Users\\dan")},
      {"S-1-5-21-1-2-3-1006", base::New("The system cannot find the file specified.")},
      {"s-1-5-21-1-2-3-1007", std::string("C:\\Users\\lower")},
      {"S-1-5-21-1-2-3-1008", std::string("\\Users\\rooted")},
      {"S-1-5-21-1-2-3-1000", std::string("C:\\Users\\zed")},
  };
  killswitch::ProfileListing list;
  // The order is given here because the map sorts its keys: there "S-1-12-1-…" comes before
  // "S-1-5-…", while the expected result has ann before bob and zed, with the lowest number, last.
  list.names = {"S-1-5-18",
                "S-1-5-21-1-2-3-1001",
                "S-1-5-21-1-2-3-1002",
                "S-1-12-1-77-88-99-100",
                "S-1-5-21-1-2-3-1003",
                "S-1-5-21-1-2-3-1004",
                "S-1-5-21-1-2-3-1005",
                "S-1-5-21-1-2-3-1006",
                "s-1-5-21-1-2-3-1007",
                "S-1-5-21-1-2-3-1008",
                "S-1-5-21-1-2-3-1000"};
  // at() throws for an account that is not in the table, so asking for an unlisted name fails the
  // test.
  list.imagePath = [&](const std::string& sid) { return images.at(sid); };
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_EQ(killswitch::settingsPathsOf(list, log),
            (std::vector<std::string>{"C:\\Users\\ann\\AppData\\Local\\Kestrova\\settings.json",
                                      "D:\\Profiles\\bob\\AppData\\Local\\Kestrova\\settings.json",
                                      "C:\\Users\\zed\\AppData\\Local\\Kestrova\\settings.json"}));
  // Left-out accounts are passed over silently, even the one whose folder could not be read.
  EXPECT_TRUE(lines.empty());

  killswitch::ProfileListing closed;
  // A list that could not be opened at all is different from a single bad entry: it gives no paths
  // but one log line with the reason.
  closed.openErr = base::New("Access is denied.");
  EXPECT_TRUE(killswitch::settingsPathsOf(closed, log).empty());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[upgrade-block] cannot list the user profiles (Access is denied.)"}));

  lines.clear();
  EXPECT_TRUE(killswitch::settingsPathsOf(killswitch::ProfileListing{}, log).empty());
  EXPECT_TRUE(lines.empty()) << "names that could not be read give no line";
}

// Binary mode keeps the sizes exact on Windows, where text mode would widen line ends. The
// temporary stream closes at the end of the statement, so the data is on disk before the next
// read.
void writeFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

TEST(ReadSettingsFile, APlainFileUpToTheCapNothingElse) {
  testutil::TempDir tmp;
  fs::path dir(tmp.path());
  const std::string always = R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})";
  // The mark goes through the disk here, so the reading and the parsing are checked together.
  writeFile(dir / "bom.json", "\xEF\xBB\xBF" + always);
  // Spaces are enough, since only the size matters: this file is exactly at the cap and the next
  // one is a single byte over it.
  writeFile(dir / "exact.json", std::string(1 << 20, ' '));
  writeFile(dir / "big.json", std::string((1 << 20) + 1, ' '));
  fs::create_directory(dir / "adir");
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };

  auto bom = killswitch::ReadSettingsFile((dir / "bom.json").string(), log);
  ASSERT_TRUE(bom);
  EXPECT_TRUE(killswitch::SettingsSaysAlways(*bom));
  auto exact = killswitch::ReadSettingsFile((dir / "exact.json").string(), log);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1u << 20);
  EXPECT_FALSE(killswitch::ReadSettingsFile((dir / "big.json").string(), log));
  EXPECT_FALSE(killswitch::ReadSettingsFile((dir / "adir").string(), log));
  // The bound covers all four reads above. It is not an exact count because systems differ in
  // whether a directory can be opened like a file.
  EXPECT_TRUE(lines.size() <= 1u) << "a directory may fail to open (and is then logged), nothing else";

  lines.clear();
  EXPECT_FALSE(killswitch::ReadSettingsFile((dir / "missing.json").string(), log));
  // Windows has separate error codes for a missing file and a missing folder on the way to it, so
  // both are tried.
  EXPECT_FALSE(killswitch::ReadSettingsFile((dir / "no-folder" / "settings.json").string(), log));
  EXPECT_TRUE(lines.empty()) << "a missing file or folder is no news";
}

#ifndef _WIN32
// (Wine reports a Unix link to a file as the plain file, so there is no Windows twin.)
TEST(ReadSettingsFile, ALinkIsNeverFollowed) {
  testutil::TempDir tmp;
  fs::path dir(tmp.path());
  writeFile(dir / "real.json", R"({"KillSwitchEnabled":true,"KillSwitchActivation":"Always"})");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  std::vector<std::string> lines;
  // The link points at a file that would be accepted, so the refusal can only come from the link
  // itself. The next check reads that same file directly, and also shows that an empty log
  // function is allowed.
  EXPECT_FALSE(killswitch::ReadSettingsFile((dir / "link.json").string(),
                                            [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(killswitch::ReadSettingsFile((dir / "real.json").string(), nullptr));
  EXPECT_TRUE(lines.empty());
}
#endif

}  // namespace
