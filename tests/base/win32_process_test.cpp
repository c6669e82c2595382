// Windows-only behaviour of the program runner: the quoting of the program's own path,
// and the path callers use when the system directory cannot be resolved.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/winpath.h"

namespace base {
namespace {

std::string testExeDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return winpath::Dir(utf8::Narrow(std::wstring_view(self, n)));
}

// A program under a folder with spaces receives exactly its own arguments: the first
// word of the command line must not split at the space.
TEST(Win32ProgramRunner, ProgramPathWithSpaces) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "kv runner spaced" / "Program Files";
  std::filesystem::create_directories(dir);
  std::string program = winpath::Join(dir.string(), "kv runchild copy.exe");
  ASSERT_TRUE(CopyFileW(utf8::Widen(winpath::Join(testExeDir(), "kv_runchild.exe")).c_str(),
                        utf8::Widen(program).c_str(), FALSE));
  auto r = SystemRunner()->Run(
      Context::Background(),
      {.program = program, .args = {"args", "one", "two words"}, .capture = Capture::Stdout});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, std::string("one\0two words\0", 14));
  std::filesystem::remove_all(dir.parent_path());
}

TEST(Win32ProgramRunner, UnavailableSystemDirectoryFailsToStart) {
  std::string program = "\\\\?\\unavailable-system-directory\\sc.exe";
  auto r = SystemRunner()->Run(Context::Background(), {.program = program});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("start " + program + ": ", 0), 0u) << r.error().message();
  EXPECT_NE(SysCode(r.error()), 0u);
}

}  // namespace
}  // namespace base
