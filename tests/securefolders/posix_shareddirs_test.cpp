// The shared logs folder on real folders: both made, an existing pair accepted, a
// linked product folder refused before anything is made behind it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fmt.h"
#include "base/winpath.h"
#include "test_tempdir.h"
#include "securefolders/shareddirs.h"

namespace {

TEST(EnsureSharedLogsDir, RealFoldersAndALinkedParent) {
  testutil::TempDir tmp;
  const std::string logs = tmp.path() + "/Kestrova/logs";
  ASSERT_FALSE(securefolders::EnsureSharedLogsDir(logs));
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  ASSERT_FALSE(securefolders::EnsureSharedLogsDir(logs));  // an existing pair is fine

  // A link planted at the product folder is refused before anything is made in it.
  std::filesystem::create_directory(tmp.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(tmp.path() + "/elsewhere", tmp.path() + "/Linked");
  base::Error err = securefolders::EnsureSharedLogsDir(tmp.path() + "/Linked/logs");
  const std::string parent = base::winpath::Clean(tmp.path() + "/Linked");
  EXPECT_EQ(err.message(), base::Sprintf("Kestrova folder %q: %q is not a plain directory (reparse point?)",
                                         parent, parent));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/elsewhere/logs"));
}

}  // namespace
