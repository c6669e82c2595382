// Joining texts into one line.
#include "base/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Join, SeparatorsOnlyBetweenParts) {
  const struct {
    std::vector<std::string> parts;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a; b; c"},
      {{"", "b", ""}, "; b; "},  // empty parts keep their places
  };
  for (const auto& c : cases) EXPECT_EQ(base::Join(c.parts, "; "), c.want);
}

}  // namespace
