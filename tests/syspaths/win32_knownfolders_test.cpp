// The Windows sources of folders and the WOW64 verdict (also under Wine).
#include <gtest/gtest.h>

#include "base/winpath.h"
#include "syspaths/knownfolders.h"

namespace {

// Asks the live system for its folders and its WOW64 verdict, with no fake sources. The exact
// paths differ between machines, so the checks rest on properties and on how the answers agree
// with each other.
TEST(KnownFolders, ResolveToAbsolutePaths) {
  struct Source {
    const char* name;
    base::Result<std::string> (*get)();
  };
  for (const Source& s :
       {Source{"ProgramFiles", syspaths::KnownProgramFiles},
        Source{"ProgramFilesX86", syspaths::KnownProgramFilesX86},
        Source{"ProgramData", syspaths::KnownProgramData}, Source{"WindowsDir", syspaths::WindowsDir},
        Source{"SystemDir", syspaths::SystemDir}}) {
    auto p = s.get();
    ASSERT_TRUE(p) << s.name << ": " << p.error().message();
    EXPECT_TRUE(base::winpath::IsAbs(*p)) << s.name << ": " << *p;
  }
  // Compared without case, since two system calls may spell the same folder differently.
  EXPECT_TRUE(
      base::winpath::EqualFoldASCII(base::winpath::Dir(*syspaths::SystemDir()), *syspaths::WindowsDir()));
}

TEST(KnownFolders, A64BitBuildIsNeverWow64) {
  auto wow = syspaths::ProcessIsWow64();
  ASSERT_TRUE(wow) << wow.error().message();
  EXPECT_FALSE(*wow);
}

TEST(KnownFolders, SystemToolsLineNamesTheNativePnputil) {
  std::vector<std::string> lines;
  syspaths::LogSystemToolsDir([&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  std::string sys = *syspaths::SystemDir();
  // Not being under WOW64, this build gets pnputil from the system directory itself, without
  // Sysnative.
  EXPECT_EQ(lines[0], "system tools: " + sys + " (32-bit process on 64-bit Windows: false; pnputil: " + sys +
                          "\\pnputil.exe)");
}

}  // namespace
