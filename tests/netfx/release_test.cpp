// How the installed .NET release is chosen from the two registry views.
#include "netfx/release.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using netfx::DetectRelease;
using netfx::ErrReleaseNotPresent;

TEST(DetectRelease, ViewsAndFailures) {
  const base::Error denied = base::New("access denied");
  struct Case {
    const char* name;
    std::map<int, base::Result<uint32_t>> views;
    uint32_t want;
    const char* wantErr;  // null: success
    std::vector<int> wantRead;
  } cases[] = {
      {"64-bit view at the threshold is taken at once", {{0, 528040u}, {1, 999999u}}, 528040, nullptr, {0}},
      {"64-bit view below: the larger value wins", {{0, 528039u}, {1, 528040u}}, 528040, nullptr, {0, 1}},
      {"64-bit view missing, 32-bit at the threshold", {{0, ErrReleaseNotPresent}, {1, 528040u}}, 528040, nullptr,
       {0, 1}},
      {"both missing: 0 without error", {{0, ErrReleaseNotPresent}, {1, ErrReleaseNotPresent}}, 0, nullptr, {0, 1}},
      {"one view failing is skipped", {{0, denied}, {1, 461814u}}, 461814, nullptr, {0, 1}},
      {"a missing view still counts as read", {{0, ErrReleaseNotPresent}, {1, denied}}, 0, nullptr, {0, 1}},
      {"both failing: the first failure", {{0, denied}, {1, base::New("other")}}, 0,
       "registry view 0: access denied", {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int> read;
    auto got = DetectRelease([&](int view) {
      read.push_back(view);
      return c.views.at(view);
    });
    EXPECT_EQ(read, c.wantRead) << c.name;
    if (c.wantErr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
      EXPECT_TRUE(base::Is(got.error(), denied)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
