// The trusted system directories: only sources that resolved to a non-empty path, in
// their fixed order.
#include "syspaths/trusteddirs.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using syspaths::PathSource;

// Checks how the list of trusted directories is put together from three sources, and that the
// running program can name its own file. ok and failing build fake sources, so each row can mix
// folders that resolve, resolve to nothing or fail.
PathSource ok(std::string p) {
  return [p]() -> base::Result<std::string> { return p; };
}
PathSource failing() {
  return []() -> base::Result<std::string> { return base::New("not found"); };
}

TEST(TrustedSystemDirs, OnlyResolvedNonEmptyInOrder) {
  struct Case {
    PathSource pf, x86, win;
    std::vector<std::string> want;
  } cases[] = {
      {ok("C:\\Program Files"),
       ok("C:\\Program Files (x86)"),
       ok("C:\\Windows"),
       {"C:\\Program Files", "C:\\Program Files (x86)", "C:\\Windows"}},
      {ok("C:\\Program Files"), failing(), ok("C:\\Windows"), {"C:\\Program Files", "C:\\Windows"}},
      {ok(""), ok("C:\\Program Files (x86)"), failing(), {"C:\\Program Files (x86)"}},
      {failing(), failing(), failing(), {}},
  };
  // A failing source is skipped without an error, so three failures give an empty list.
  for (const auto& c : cases) EXPECT_EQ(syspaths::TrustedSystemDirsFrom(c.pf, c.x86, c.win), c.want);
}

TEST(SelfExecutable, NamesThisTestProgram) {
  auto self = syspaths::SelfExecutable();
  ASSERT_FALSE(self.err) << self.err.message();
  std::string name = std::filesystem::path(self.path).filename().string();
  // rfind from position 0 is a prefix test, which leaves room for an extension such as .exe.
  EXPECT_EQ(name.rfind("syspaths_test", 0), 0u) << self.path;
}

}  // namespace
