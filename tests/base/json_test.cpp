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

// The grammar's edges: each document is accepted with the compact text it reads as, or
// refused.
TEST(Json, GrammarEdges) {
  struct Case {
    std::string doc;
    const char* want;  // compact text of the value read; null: refused
  } cases[] = {
      // Scalars at the top, white space around, one byte-order mark skipped.
      {" \t\r\ntrue ", "true"},
      {"\xEF\xBB\xBFnull", "null"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr},
      {"\xEF\xBB", nullptr},
      {"", nullptr},
      {" ", nullptr},
      {"nul", nullptr},
      {"True", nullptr},
      // Numbers: the RFC's form only.
      {"-0", "0"},
      {"0.5e-3", "0.00050000000000000001"},
      {"1E2", "100.0"},
      {"01", nullptr},
      {"-", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"+1", nullptr},
      {"1e", nullptr},
      {"1e+", nullptr},
      {"0x10", nullptr},
      {"NaN", nullptr},
      {"Infinity", nullptr},
      {"1e400", nullptr},
      // Strings: escapes, surrogate pairs, UTF-8 checked byte for byte.
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u20AC\ud83d\ude00\u0000")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u0000\""},
      {R"("\ud83d")", nullptr},
      {R"("\ud83dx")", nullptr},
      {R"("\ud83d\u0041")", nullptr},
      {R"("\ude00")", nullptr},
      {R"("\u12")", nullptr},
      {R"("\x")", nullptr},
      {R"("\')", nullptr},
      {"\"a\tb\"", nullptr},
      {"\"\x7F\"", "\"\x7F\""},
      {"\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},
      {"\"\xC0\xAF\"", nullptr},          // overlong
      {"\"\xE0\x80\xAF\"", nullptr},      // overlong
      {"\"\xED\xA0\x80\"", nullptr},      // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", nullptr},  // above U+10FFFF
      {"\"\xE2\x82\"", nullptr},          // cut short
      {"\"\x80\"", nullptr},
      {"\"abc", nullptr},
      // Structure.
      {"[1,]", nullptr},
      {"[,1]", nullptr},
      {R"({"a":1,})", nullptr},
      {R"({"a" 1})", nullptr},
      {R"({a:1})", nullptr},
      {R"({"a":1 "b":2})", nullptr},
      {"[1]]", nullptr},
      {"[[]", nullptr},
      {R"({"a":[{}, []], "b" : {"c":null}})", R"({"a":[{},[]],"b":{"c":null}})"},
      // A key given again keeps its first place and takes the last value.
      {R"({"a":1,"b":2,"a":{"x":3}})", R"({"a":{"x":3},"b":2})"},
      // A NUL byte is not the end of the text.
      {std::string("{}\0", 3), nullptr},
      {std::string("[1]\0[2]", 7), nullptr},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.doc);
    if (!c.want) {
      EXPECT_FALSE(v) << c.doc;
      continue;
    }
    ASSERT_TRUE(v) << c.doc << ": " << v.error().message();
    EXPECT_EQ(v->Dump(), c.want) << c.doc;
  }
}

// Integers are exact within 64 bits: negative ones as Int, others as Uint; beyond, a
// Float.
TEST(Json, NumberKinds) {
  using K = json::Value::Kind;
  struct Case {
    const char* doc;
    K kind;
  } cases[] = {
      {"0", K::Uint},
      {"-0", K::Int},
      {"18446744073709551615", K::Uint},
      {"18446744073709551616", K::Float},
      {"-9223372036854775808", K::Int},
      {"-9223372036854775809", K::Float},
      {"1.0", K::Float},
      {"1e0", K::Float},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    EXPECT_EQ(v->Type(), c.kind) << c.doc;
  }
  EXPECT_EQ(json::Parse("-9223372036854775808")->AsInt(), INT64_MIN);
  EXPECT_EQ(json::Parse("18446744073709551615")->AsUint(), UINT64_MAX);
  EXPECT_EQ(json::Parse("18446744073709551616")->AsFloat(), 18446744073709551616.0);
}

// The depth cap holds at its edge; errors say where and what.
TEST(Json, DepthCapAndErrors) {
  EXPECT_TRUE(json::Parse("[[[1]]]", 100, 3));
  EXPECT_EQ(json::Parse("[[[[1]]]]", 100, 3).error().message(), "json: nesting deeper than 3");
  EXPECT_EQ(json::Parse(R"({"a":{"b":{"c":{}}}})", 100, 3).error().message(), "json: nesting deeper than 3");
  EXPECT_EQ(json::Parse("[1,x]").error().message(), "json: invalid value at offset 3");
  EXPECT_FALSE(base::Is(json::Parse("{\"a\"").error(), json::ErrTrailingData));
  EXPECT_EQ(json::Parse("1e999").error().message(), "json: number out of range: 1e999");
}

TEST(Json, ParseUniqueKeysNamesTheSecondKey) {
  auto exact = json::ParseUniqueKeys(R"({"a":{"k":1,"K":2},"b":{"k":1,"k":2}})", json::KeyMatch::Exact);
  EXPECT_EQ(exact.error().message(), "json: duplicate key \"k\"");
  EXPECT_TRUE(base::Is(exact.error(), json::ErrDuplicateKey));
  auto folded = json::ParseUniqueKeys(R"({"a":{"k":1,"K":2}})", json::KeyMatch::IgnoreCase);
  EXPECT_EQ(folded.error().message(), "json: duplicate key \"K\"");
  EXPECT_TRUE(json::ParseUniqueKeys(R"({"a":{"k":1},"b":{"k":2}})", json::KeyMatch::IgnoreCase));
  // Bad syntax after a duplicate is reported as what it is.
  EXPECT_FALSE(base::Is(json::ParseUniqueKeys(R"({"k":1,"k":2)", json::KeyMatch::Exact).error(),
                        json::ErrDuplicateKey));
}

// The writer: escapes, the indented layout, and bytes that are not UTF-8.
TEST(Json, Dump) {
  json::Value doc;
  doc["s"] = "q\"\\\x01\x1F\n/\xC3\xA9";
  doc["n"] = -5;
  doc["u"] = uint64_t{7};
  doc["b"] = false;
  doc["z"] = nullptr;
  doc["e"] = json::Value::MakeObject();
  doc["a"].Append(1);
  doc["a"].Append(json::Value::MakeArray());
  doc["f"] = 0.1;
  EXPECT_EQ(doc.Dump(),
            "{\"s\":\"q\\\"\\\\\\u0001\\u001f\\n/\xC3\xA9\",\"n\":-5,\"u\":7,\"b\":false,\"z\":null,"
            "\"e\":{},\"a\":[1,[]],\"f\":0.10000000000000001}");
  EXPECT_EQ(*json::Parse(doc.Dump()), doc);
  json::Value small;
  small["h"]["a/b"] = "x";
  small["l"].Append(true);
  EXPECT_EQ(json::Indented(small), "{\n  \"h\": {\n    \"a/b\": \"x\"\n  },\n  \"l\": [\n    true\n  ]\n}");
  // One U+FFFD for each longest start of a sequence that could have been valid.
  EXPECT_EQ(json::Value("a\xFF\xE2\x82z\xED\xA0\x80").Dump(),
            "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Json, CompactSortsKeys) {
  json::Value v;
  v["b"] = 1;
  v["a"] = "x";
  EXPECT_EQ(json::Compact(v), R"({"a":"x","b":1})");
}

}  // namespace
