// Strict JSON: caps, trailing data, unknown keys and case-insensitive matching.
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

namespace json = base::json;

TEST(Json, ParseRefusesTrailingDataOversizeAndDepth) {
  EXPECT_TRUE(json::Parse(" {\"a\":1} \n"));
  EXPECT_EQ(json::Parse("{\"a\":1} x").error().message(), "json: trailing data after JSON value");
  EXPECT_EQ(json::Parse("{\"a\":1}{}").error().message(), "json: trailing data after JSON value");
  EXPECT_FALSE(json::Parse("{\"a\":1}", 6));
  EXPECT_TRUE(json::Parse("{\"a\":1}", 7));
  EXPECT_FALSE(json::Parse(std::string(100, '[') + std::string(100, ']')));
  EXPECT_FALSE(json::Parse(""));
  // A number beyond a double's range is an error like any other, never an escaping exception.
  for (const char* big : {"{\"a\":1e999}", "[176e0000000800000000000000000000000000]", "-888888E888888"}) {
    auto r = json::Parse(big);
    ASSERT_FALSE(r) << big;
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
  }
}

TEST(Json, ObjectRules) {
  auto v = json::Parse(R"({"Schema":1,"version":"10.0.64","pid":-1,"big":18446744073709551615})");
  ASSERT_TRUE(v);
  auto strict = json::Object::From(*v, {"schema", "version"}, json::KeyMatch::Exact, true);
  EXPECT_EQ(strict.error().message(), "json: unknown field \"Schema\"");
  auto loose = json::Object::From(*v, {"schema", "version", "pid", "big"}, json::KeyMatch::IgnoreCase, true);
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose->Int("schema", 1, INT64_MAX), 1);
  EXPECT_EQ(*loose->String("VERSION"), "10.0.64");
  EXPECT_EQ(loose->Int("pid", 0, 100).error().message(), "json: field \"pid\" is out of range");
  EXPECT_FALSE(loose->Int("big", 0, INT64_MAX));
  EXPECT_EQ(loose->String("pid").error().message(), "json: field \"pid\" is not a string");
  EXPECT_EQ(loose->Bool("absent").error().message(), "json: missing field \"absent\"");
  EXPECT_FALSE(json::Object::From(json::Value::MakeArray(), {}, json::KeyMatch::Exact, false));
}

// Keys that match without regard to case: the last one wins, whatever its case and
// whether or not an earlier one matched exactly.
TEST(Json, TheLastCaseVariantKeyWins) {
  struct Case {
    const char* doc;
    int64_t want;
  } cases[] = {
      {R"({"seq":100,"SEQ":1})", 1}, {R"({"Seq":100,"seQ":1})", 1},   {R"({"SEQ":100,"seq":1})", 1},
      {R"({"seq":100,"seq":1})", 1}, {R"({"seq":1,"other":100})", 1}, {R"({"Seq":100,"x":7,"sEq":1})", 1},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    auto o = json::Object::From(*v, {"seq", "other", "x"}, json::KeyMatch::IgnoreCase, true);
    ASSERT_TRUE(o) << c.doc;
    EXPECT_EQ(*o->Int("seq", 0, INT64_MAX), c.want) << c.doc;
  }
}

TEST(Json, CompactSortsKeys) {
  json::Value v;
  v["b"] = 1;
  v["a"] = "x";
  EXPECT_EQ(json::Compact(v), R"({"a":"x","b":1})");
}

}  // namespace
