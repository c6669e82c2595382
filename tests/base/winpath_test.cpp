// Windows path functions: Go's path/filepath results on Windows, on any host.
#include "base/winpath.h"

#include <gtest/gtest.h>

namespace {

namespace wp = base::winpath;

TEST(WinPath, Clean) {
  std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"c:/Program Files//Kestrova/", "c:\\Program Files\\Kestrova"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"C:\\a\\.\\b\\.", "C:\\a\\b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\x\\..\\..", "\\\\host\\share\\"},
      {"//host/share/a", "\\\\host\\share\\a"},
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\y"},
      {"a/../c:", ".\\c:"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {"/tmp/x/", "\\tmp\\x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(wp::Clean(in), want) << in;
}

TEST(WinPath, JoinDirBaseExt) {
  EXPECT_EQ(wp::Join("C:\\Program Files", "Kestrova"), "C:\\Program Files\\Kestrova");
  // A bare drive gets no separator: C:f is relative to the current directory of C:, and C:\f would
  // name another file.
  EXPECT_EQ(wp::Join("C:", "f"), "C:f");
  EXPECT_EQ(wp::Join("C:", "\\f"), "C:\\f");
  EXPECT_EQ(wp::Join("", ""), "");
  // Empty elements are skipped and add no separator.
  EXPECT_EQ(wp::Join("", "a", "", "b"), "a\\b");
  // The leading separators of the second element collapse, because keeping them would turn a
  // rooted path into a UNC one.
  EXPECT_EQ(wp::Join("\\", "\\\\x"), "\\x");
  EXPECT_EQ(wp::Join("\\", "??", "c:"), "\\.\\??\\c:");
  EXPECT_EQ(wp::Join("C:\\x", "app", "Kestrova.exe"), "C:\\x\\app\\Kestrova.exe");

  std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      // path, Dir, Base, Ext
      {"C:\\Program Files\\Kestrova\\kestrovad.exe", "C:\\Program Files\\Kestrova", "kestrovad.exe", ".exe"},
      {"C:\\", "C:\\", "\\", ""},
      {"C:", "C:.", "\\", ""},
      {"kestrova", ".", "kestrova", ""},
      {"C:\\a\\b\\", "C:\\a\\b", "b", ""},
      {"\\\\host\\share\\f.txt", "\\\\host\\share\\", "f.txt", ".txt"},
      {"\\\\host\\share", "\\\\host\\share", "\\", ""},
      {"C:\\a.b\\c", "C:\\a.b", "c", ""},
      {"", ".", ".", ""},
  };
  for (auto [p, dir, base, ext] : cases) {
    EXPECT_EQ(wp::Dir(p), dir) << p;
    EXPECT_EQ(wp::Base(p), base) << p;
    EXPECT_EQ(wp::Ext(p), ext) << p;
  }
}

// IsAbs needs both a volume and a root: C:x has only the volume and \x only the root. A UNC share
// counts as absolute even with nothing after it.
TEST(WinPath, VolumeAndAbs) {
  std::tuple<const char*, const char*, bool> cases[] = {
      {"C:\\x", "C:", true},
      {"C:x", "C:", false},
      {"\\x", "", false},
      {"x", "", false},
      {"\\\\host\\share\\x", "\\\\host\\share", true},
      {"\\\\.\\C:\\x", "\\\\.\\C:", true},
      {"\\\\?\\UNC\\host\\share\\x", "\\\\?\\UNC\\host\\share", true},
      {"//host/share", "\\\\host\\share", true},
      {"1:\\x", "", false},
  };
  for (auto [p, vol, abs] : cases) {
    EXPECT_EQ(wp::VolumeName(p), vol) << p;
    EXPECT_EQ(wp::IsAbs(p), abs) << p;
  }
  // The directory half keeps its trailing separator, so the two halves put together as plain text
  // give the input back.
  EXPECT_EQ(wp::Split("C:\\a\\b.txt"), std::make_pair(std::string("C:\\a\\"), std::string("b.txt")));
  EXPECT_TRUE(wp::SamePath("c:/program files/KESTROVA/", "C:\\Program Files\\Kestrova"));
}

// Every full path reaches the file system as written: names the Win32 layer would
// rewrite (devices, a trailing dot or blank) and long paths included.
TEST(WinPath, Extended) {
  // Only full paths get the prefix. rel\CON and C:rel come back unchanged, because a prefixed path
  // cannot depend on a current directory.
  std::pair<const char*, const char*> cases[] = {
      {"C:\\Program Files\\Kestrova\\CON", "\\\\?\\C:\\Program Files\\Kestrova\\CON"},
      {"c:/k/aux.txt", "\\\\?\\c:\\k\\aux.txt"},
      {"C:\\k\\lpt1.log", "\\\\?\\C:\\k\\lpt1.log"},
      {"C:\\k\\trail.", "\\\\?\\C:\\k\\trail."},
      {"C:\\k\\blank ", "\\\\?\\C:\\k\\blank "},
      {"C:\\k\\x\\..\\.\\y\\", "\\\\?\\C:\\k\\y"},  // the prefix turns normalisation off: done first
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\host\\share\\a.", "\\\\?\\UNC\\host\\share\\a."},
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\x\\..\\y"},  // already prefixed: as it is
      {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p"},
      {"rel\\CON", "rel\\CON"},
      {"C:rel", "C:rel"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(wp::Extended(in), want) << in;
}

}  // namespace
