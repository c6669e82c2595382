// Path comparison form, the strictly-inside test, the environment filter and the
// reparse checks of a folder and its parent.
#include "syspaths/trusted.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "base/casefold.h"
#include "base/utf8.h"
#endif

#include <map>

#include "base/fmt.h"

namespace {

TEST(Norm, SlashesCleanedLowerCased) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Program Files\\.\\Foo\\", "c:/program files/foo"},
      {"c:/program files", "c:/program files"},
      {"C:\\a\\\\b//c", "c:/a/b/c"},
      {"C:\\a\\x\\..\\b", "c:/a/b"},
      {"..\\a\\..\\..\\b", "../../b"},  // a relative path keeps its leading ".."
      {"\\..\\a", "/a"},                // nothing climbs above the root
      {"\\\\Server\\Share\\X", "/server/share/x"},
      {"", "."},
      {".\\", "."},
      {"C:\\ÄRGER\\Ünter", "c:/ärger/ünter"},  // Unicode simple lower case
      {"\u212A", "k"},                         // Kelvin sign lowers to k
      {"C:\\\xff", "c:/\uFFFD"},               // a byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(syspaths::norm(c.in), c.want) << c.in;
}

TEST(UnderAnyDir, StrictlyInsideIgnoringCaseAndSlashKind) {
  const std::vector<std::string> pf = {"C:\\Program Files"};
  struct Case {
    const char* path;
    std::vector<std::string> dirs;
    bool want;
  } cases[] = {
      {"C:\\PROGRAM FILES\\Foo\\u.exe", {"c:/program files"}, true},
      {"C:\\Program Files", pf, false},                             // equal is not inside
      {"C:\\Program Files\\", pf, false},                           // nor with a trailing separator
      {"C:\\Program FilesX\\u.exe", pf, false},                     // a longer sibling name
      {"C:\\Program Files\\Foo\\u.exe", {"Program Files"}, false},  // no drive: ignored
      {"C:\\Program Files\\Foo\\u.exe", {"", "D:\\x", "C:\\Program Files\\"}, true},
      {"C:\\Program Files\\..\\Windows\\x.exe", pf, false},  // cleaned before comparing
      {"C:\\Windows\\System32\\x.exe", {"C:\\Program Files", "C:\\Windows"}, true},
      {"C:\\Program Files\\Foo\\u.exe", {}, false},
      {"C:\\ÄRGER\\µ\\u.exe", {"c:\\ärger\\\u039C"}, true},  // upper-cased beyond ASCII
      // Look-alikes the file system keeps apart: each is another folder there.
      {"C:\\Program F\u0130les\\Kestrova\\u.exe", pf, false},  // İ, which lowers to i
      {"C:\\Program F\u0131les\\Kestrova\\u.exe", pf, false},  // ı, which uppers to I
      {"C:\\Program File\u017F\\Kestrova\\u.exe", pf, false},  // ſ, which uppers to S
      {"C:\\Program Files\\\u212Aestrova\\u.exe", {"C:\\Program Files\\Kestrova"}, false},  // Kelvin sign
      {"C:\\\U00010428\\u.exe", {"C:\\\U00010400"}, false},  // above U+FFFF: two units, never mapped
      // No file-system name: a second drive or a stream, which cleaning reads otherwise.
      {"C::\\x\\..\\C:\\Windows\\x.exe", {"C:\\Windows"}, false},
      {"C:\\Windows\\x.exe:stream", {"C:\\Windows"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(syspaths::UnderAnyDir(c.path, c.dirs), c.want) << c.path;
}

#ifdef _WIN32
// Windows' own ordinal comparison without case agrees on the look-alikes. (Left out:
// µ and title-case letters such as U+01C5, which Wine's table leaves alone where the
// Unicode mapping upper-cases them; no trusted folder name holds them.)
TEST(UnderAnyDir, ComparesLetterCaseAsTheSystemDoes) {
  const char* pairs[][2] = {{"i", "I"},
                            {"\u0130", "i"},
                            {"\u0130", "I"},
                            {"\u0131", "I"},
                            {"\u0131", "i"},
                            {"\u212A", "k"},
                            {"\u212A", "K"},
                            {"\u017F", "s"},
                            {"\u017F", "S"},
                            {"ä", "Ä"},
                            {"\U00010428", "\U00010400"}};
  for (const auto& p : pairs) {
    std::wstring a = base::utf8::Widen(p[0]), b = base::utf8::Widen(p[1]);
    bool system = CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                       static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
    EXPECT_EQ(base::UpperUnits(p[0]) == base::UpperUnits(p[1]), system) << p[0] << " " << p[1];
  }
}
#endif

TEST(FilterEnv, DropsTheNameInAnyCaseKeepsOrder) {
  std::vector<std::string> env = {
      "PATH=C:\\Windows",
      "KESTROVA_SERVICE_NAME=Other",
      "=C:=C:\\work",  // per-drive directory: no key of its own, compared whole
      "kestrova_service_name=lower",
      "KESTROVA_SERVICE_NAMEX=1",
      "KESTROVA_SERVICE_NAME",  // no "=": compared whole
      "=KESTROVA_SERVICE_NAME",
      "TEMP=C:\\t=1",
  };
  std::vector<std::string> want = {"PATH=C:\\Windows", "=C:=C:\\work", "KESTROVA_SERVICE_NAMEX=1",
                                   "=KESTROVA_SERVICE_NAME", "TEMP=C:\\t=1"};
  EXPECT_EQ(syspaths::FilterEnv(env, "KESTROVA_SERVICE_NAME"), want);
  EXPECT_EQ(syspaths::FilterEnv({"ÉTAT=1", "X=2"}, "état"), std::vector<std::string>{"X=2"});
  EXPECT_TRUE(syspaths::FilterEnv({}, "X").empty());
}

TEST(AnyReparseOnPath, FolderThenParentFirstHitWins) {
  const std::string state = "C:\\ProgramData\\Kestrova\\state";
  const std::string parent = "C:\\ProgramData\\Kestrova";
  EXPECT_EQ(syspaths::markerReparseCheckDirs(state + "\\"), (std::vector<std::string>{state, parent}));
  EXPECT_EQ(syspaths::markerReparseCheckDirs("C:/ProgramData/Kestrova/state/./"),
            (std::vector<std::string>{state, parent}));

  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    std::map<std::string, base::Result<uint32_t>> attrs;  // missing: must not be read
    bool want;
    const char* wantErr;
  } cases[] = {
      {"plain", {{state, 0x10u}, {parent, 0x10u}}, false, nullptr},
      {"folder is a link", {{state, 0x410u}}, true, nullptr},
      {"parent is a link", {{state, 0x10u}, {parent, 0x410u}}, true, nullptr},
      {"folder unreadable", {{state, boom}}, false, "attributes of C:\\ProgramData\\Kestrova\\state: boom"},
      {"parent unreadable",
       {{state, 0x10u}, {parent, boom}},
       false,
       "attributes of C:\\ProgramData\\Kestrova: boom"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> read;
    auto r = syspaths::AnyReparseOnPath(state, [&](const std::string& p) -> base::Result<uint32_t> {
      read.push_back(p);
      auto it = c.attrs.find(p);
      if (it == c.attrs.end()) {
        ADD_FAILURE() << c.name << ": read " << p;
        return base::New("unexpected");
      }
      return it->second;
    });
    if (c.wantErr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.wantErr) << c.name;
      EXPECT_TRUE(base::Is(r.error(), boom)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

}  // namespace
