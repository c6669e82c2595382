// The one owner rule and the judgement of an opened protected file, for every reader.
#include "securefolders/protectedfile.h"

#include <gtest/gtest.h>

#include "securefolders/owners.h"

namespace {

TEST(AdminOwner, SystemAndAdministratorsOnlyAndExactly) {
  const struct {
    const char* sid;
    bool want;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-1-5-32-544", true},
      {"s-1-5-18", false},             // the system never writes it so
      {"S-1-5-180", false},            // a longer SID with the same start
      {"S-1-5-32-5440", false},        //
      {"S-1-5-32-545", false},         // Users
      {"S-1-5-21-0-0-0-1000", false},  // a user account
      {"SY", false},                   // SDDL's alias is no SID string
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(securefolders::AdminOwner(c.sid), c.want) << c.sid;
}

TEST(PlainFile, EachShapeUnderBothRules) {
  using securefolders::FileShape;
  const securefolders::ProtectedReadRules report{};            // the sequence file's reader
  const securefolders::ProtectedReadRules refuse{true, true};  // the readiness marker's
  const std::string path = "C:\\ProgramData\\Kestrova\\state\\f.json";
  const struct {
    const char* name;
    FileShape shape;
    std::string whenReported;  // "plain", "not plain" or the error
    std::string whenRefused;
  } cases[] = {
      {"a plain file", {false, false, false, 1}, "plain", "plain"},
      {"a link itself", {false, false, true, 1}, "not plain", "not plain"},
      {"behind a junction", {true, false, false, 1}, "not plain", "not plain"},
      {"a second hard link", {false, false, false, 2}, "not plain", path + " has 2 hard links, want 1"},
      {"no link at all", {false, false, false, 0}, "not plain", path + " has 0 hard links, want 1"},
      {"a directory", {false, true, false, 1}, "not plain", path + " is a directory"},
      // A directory link: the directory is named before the link.
      {"a directory link", {false, true, true, 1}, "not plain", path + " is a directory"},
      // The shape is refused before the way to it is judged.
      {"a second link behind a junction",
       {true, false, false, 2},
       "not plain",
       path + " has 2 hard links, want 1"},
  };
  auto judge = [&](const FileShape& s, const securefolders::ProtectedReadRules& r) -> std::string {
    auto plain = securefolders::PlainFile(path, s, r);
    if (!plain) return plain.error().message();
    return *plain ? "plain" : "not plain";
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge(c.shape, report), c.whenReported) << c.name;
    EXPECT_EQ(judge(c.shape, refuse), c.whenRefused) << c.name;
  }
}

}  // namespace
