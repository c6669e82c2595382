// Trees only a POSIX file system can hold: names Windows would mangle or merge are
// refused when packing, and no container or temporary file is left behind.
#include <gtest/gtest.h>

#include "mkpayload/mkpayload.h"
#include "payload/testutil.h"

namespace mkpayload {
namespace {

TEST(Mkpayload, RefusesNamesSetupWouldRefuse) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {{"a/name."}, "payload: refused entry path: \"a/name.\" has a component that ends in a dot or a space"},
      {{"a/con.txt"}, "payload: refused entry path: \"a/con.txt\" has the reserved device name \"con.txt\""},
      {{"a/Readme", "a/README"},
       "payload: refused entry path: \"a/Readme\" differs only in case from \"a/README\""},
  };
  for (const Case& c : cases) {
    payloadtest::Sandbox sb;
    sb.mkdir("tree");
    sb.mkdir("tree/a");
    for (const std::string& f : c.files) sb.write("tree/" + f, "x");
    base::Error err = Pack(sb.fs(), sb.path("tree"), sb.path("out.kp"), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(sb.list("").size(), 2 + c.files.size());  // the tree only
  }
}

}  // namespace
}  // namespace mkpayload
