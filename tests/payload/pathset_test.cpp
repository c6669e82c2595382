// The path set: implied parents, explicit directories after their children, twins that
// differ only in case, entries below files.
#include <gtest/gtest.h>

#include "payload/internal.h"

namespace payload {
namespace {

using Parents = std::vector<std::string>;

TEST(PathSet, ImpliesParentsOnceOutermostFirst) {
  PathSet s;
  auto a = s.add("a/b/c.txt", false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->newParents, (Parents{"a", "a/b"}));
  EXPECT_FALSE(a->alreadyImplied);
  auto b = s.add("a/b/d/e", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->newParents, (Parents{"a/b/d"}));
  // A directory entry after its children: already there, made explicit once.
  auto dir = s.add("a/b", true);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->alreadyImplied);
  EXPECT_TRUE(dir->newParents.empty());
  auto again = s.add("a/b", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "payload: refused entry path: \"a/b\" appears twice");
}

TEST(PathSet, RefusesCollisionsWithExactText) {
  struct Case {
    std::vector<std::pair<std::string, bool>> before;
    std::string name;
    bool dir;
    std::string want;
  };
  const std::string p = "payload: refused entry path: ";
  const Case cases[] = {
      {{{"App/x", false}}, "app/y", false, p + "\"app\" differs only in case from \"App\""},
      {{{"readme", false}}, "README", false, p + "\"README\" differs only in case from \"readme\""},
      {{{"\xc3\xa9t\xc3\xa9", true}},
       "\xc3\x89T\xc3\x89/x",
       false,
       p + "\"ÉTÉ\" differs only in case from \"été\""},
      {{{"a", false}}, "a/b", false, p + "\"a/b\" is below the file entry \"a\""},
      {{{"a", true}}, "a", true, p + "\"a\" appears twice"},
      {{{"f", false}}, "f", false, p + "\"f\" appears twice"},
      {{{"a/b", false}}, "a", false, p + "\"a\" appears twice"},  // a file where a directory was implied
  };
  for (const Case& c : cases) {
    PathSet s;
    for (const auto& [n, d] : c.before) ASSERT_TRUE(s.add(n, d)) << n;
    auto r = s.add(c.name, c.dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrRefusedEntryPath));
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace payload
