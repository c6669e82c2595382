// Slash-separated path clean-up.
#include "base/slashpath.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanSlash, ElementsDotsAndTheRoot) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"./", "."},
      {"c:/a//x/../b/", "c:/a/b"},
      {"a/../..", ".."},
      {"../../a/..", "../.."},  // a relative path keeps its leading ".."
      {"/../a", "/a"},          // nothing climbs above the root
      {"/", "/"},
      {"a/.../b", "a/.../b"},  // three dots are a name
  };
  for (const auto& c : cases) EXPECT_EQ(base::CleanSlash(c.in), c.want) << c.in;
}

}  // namespace
