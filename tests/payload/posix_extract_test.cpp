// A destination that is a symbolic link is refused and its target left untouched (on
// Windows, links and junctions read as reparse points the same way).
#include <gtest/gtest.h>

#include <filesystem>

#include "payload/payload.h"
#include "payload/testutil.h"

namespace payload {
namespace {

TEST(Extract, RefusesALinkAsDestination) {
  payloadtest::Sandbox sb;
  sb.mkdir("target");
  std::filesystem::create_directory_symlink(sb.hostPath("target"), sb.hostPath("link"));
  base::Error err =
      Extract(sb.fs(), payloadtest::Container({payloadtest::File("f", "x")}), sb.path("link"), DefaultLimits);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDestNotEmpty));
  EXPECT_EQ(err.message(),
            "payload: destination is not empty: " + sb.path("link") + " is not a plain directory");
  EXPECT_EQ(sb.list("target"), std::vector<std::string>{});
}

}  // namespace
}  // namespace payload
