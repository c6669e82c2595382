// The trusted directories and tool paths as the system (or Wine) reports them.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/utf8.h"
#include "base/winpath.h"
#include "syspaths/knownfolders.h"
#include "syspaths/toolpath.h"
#include "syspaths/trusted.h"
#include "syspaths/trusteddirs.h"

namespace {

// Runs the trusted-directory and tool-path functions on the real system and checks them against
// each other and against the disk. The expected values come from the same known-folder functions,
// so no drive or folder name has to be assumed. Files are looked up with GetFileAttributesW, which
// tells whether a resolved path really exists.
TEST(TrustedSystemDirs, ProgramFilesBothAndWindows) {
  std::vector<std::string> want = {*syspaths::KnownProgramFiles(), *syspaths::KnownProgramFilesX86(),
                                   *syspaths::WindowsDir()};
  EXPECT_EQ(syspaths::TrustedSystemDirs(), want);
  // The system directory lies inside one of them, so its tools count as trusted.
  EXPECT_TRUE(syspaths::UnderAnyDir(*syspaths::SystemDir() + "\\msiexec.exe", want));
}

TEST(SystemToolPath, TheSystemDirectoryHoldsTheTools) {
  auto sys = syspaths::SystemDir();
  ASSERT_TRUE(sys) << sys.error().message();
  // SystemDir is passed uncalled: SystemToolPath takes a source and asks it itself.
  auto sc = syspaths::SystemToolPath(syspaths::SystemDir, "sc.exe");
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_EQ(*sc, *sys + "\\sc.exe");
  // SamePath rather than ==, because the system may report the folder as System32.
  EXPECT_TRUE(base::winpath::SamePath(base::winpath::Dir(*sc), *syspaths::WindowsDir() + "\\system32"))
      << *sc;
  DWORD a = GetFileAttributesW(base::utf8::Widen(*sc).c_str());
  EXPECT_NE(a, INVALID_FILE_ATTRIBUTES) << *sc << " does not exist";
  // INVALID_FILE_ATTRIBUTES has every bit set, so a missing file would fail this check too.
  EXPECT_FALSE(a & FILE_ATTRIBUTE_DIRECTORY);

  std::vector<std::string> lines;
  syspaths::LogSystemToolsDir([&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("system tools: " + *sys + " (", 0), 0u) << lines[0];
}

TEST(SelfExecutable, ResolvesToAnAbsoluteExistingFile) {
  auto self = syspaths::SelfExecutable();
  ASSERT_FALSE(self.err) << self.err.message();
  EXPECT_TRUE(base::winpath::IsAbs(self.path)) << self.path;
  EXPECT_EQ(self.path.rfind("\\\\?\\", 0), std::string::npos) << self.path;
  EXPECT_NE(GetFileAttributesW(base::utf8::Widen(self.path).c_str()), INVALID_FILE_ATTRIBUTES) << self.path;
}

}  // namespace
