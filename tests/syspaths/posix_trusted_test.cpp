// The reparse check on real files: a symbolic link reads as a reparse point, for the
// folder itself and for what lies behind it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/syserr.h"
#include "base/winpath.h"
#include "test_tempdir.h"
#include "syspaths/trusted.h"

namespace {

TEST(AnyReparseOnPath, RealSymbolicLinks) {
  testutil::TempDir tmp;
  namespace stdfs = std::filesystem;
  stdfs::create_directories(tmp.path() + "/real/state");
  stdfs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/link");
  EXPECT_FALSE(*syspaths::AnyReparseOnPath(tmp.path() + "/real/state"));
  EXPECT_TRUE(*syspaths::AnyReparseOnPath(tmp.path() + "/link"));
  EXPECT_TRUE(*syspaths::AnyReparseOnPath(tmp.path() + "/link/state"));  // behind a linked parent
  auto missing = syspaths::AnyReparseOnPath(tmp.path() + "/real/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().message().rfind(
                "attributes of " + base::winpath::Clean(tmp.path() + "/real/none") + ": ", 0),
            0u)
      << missing.error().message();
}

}  // namespace
