// placeholder test so the target links until the bindings land
#include <gtest/gtest.h>
TEST(Host, Builds) {}
