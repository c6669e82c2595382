// The formatter: every verb the program's texts use, byte for byte as Go prints them.
#include "base/fmt.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A record for the formatter. describe hands over each field's name and value in printing order:
// %v prints the values alone and %+v puts the names in front, so renaming or reordering fields
// here changes the expected texts.
struct Limits {
  int64_t MaxTotal, MaxEntry, MaxEntries, MaxWindow;
  void describe(base::RecordWriter& w) const {
    w.field("MaxTotal", MaxTotal);
    w.field("MaxEntry", MaxEntry);
    w.field("MaxEntries", MaxEntries);
    w.field("MaxWindow", MaxWindow);
  }
};

// A type with a String method is printed through it, for %v and %s alike.
struct Named {
  std::string String() const { return "RUNNING"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  Limits l{0, 1, 1, 1024};
  // A missing, surplus or mistyped argument leaves a marker in the text instead of failing the
  // call. In a zero-padded width the sign counts, so -42 under %05d gives -0042. 16777217.0f
  // prints as 16777216 because a float cannot hold the odd number and the literal is already
  // rounded.
  Case cases[] = {
      {base::Sprintf("%s|%d|%t|%v", "a", -42, true, false), "a|-42|true|false"},
      {base::Sprintf("%x %X %08X %08x", 255, 255, 0x80070005u, 0x1d0010), "ff FF 80070005 001d0010"},
      {base::Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {base::Sprintf("%v", l), "{0 1 1 1024}"},
      {base::Sprintf("%+v", l), "{MaxTotal:0 MaxEntry:1 MaxEntries:1 MaxWindow:1024}"},
      {base::Sprintf("%v %s", Named{}, Named{}), "RUNNING RUNNING"},
      {base::Sprintf("%v", std::vector<std::string>{"a", "b c"}), "[a b c]"},
      {base::Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {base::Sprintf("%v %v", 0.5f, 1e21), "0.5 1e+21"},
      {base::Sprintf("%v %v", 100.0f, 0.0001), "100 0.0001"},
      // Shortest digits that read back as the same value, for doubles and floats.
      {base::Sprintf("%v %v %v", 0.1, 0.1f, 1.0 / 3), "0.1 0.1 0.3333333333333333"},
      {base::Sprintf("%v %v", 1.0f / 3, 16777217.0f), "0.33333334 16777216"},
      {base::Sprintf("%v %v", 5e-324, 1.7976931348623157e308), "5e-324 1.7976931348623157e+308"},
      {base::Sprintf("%v %v %v", -0.0, 2.5e-5, 123456.789), "-0 2.5e-05 123456.789"},
      {base::Sprintf("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {base::Sprintf("%d", "x"), "%!d(string=x)"},
      {base::Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {base::Sprintf("%v", base::Error()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Program Files\\Kestrova", R"("C:\\Program Files\\Kestrova")"},
      {"say \"hi\"\n\t", R"("say \"hi\"\n\t")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"نصب Kestrova", "\"نصب Kestrova\""},
      {"a\u200cb\u202bc\u00a0", R"("a\u200cb\u202bc\u00a0")"},
      {"\U0010FFFD", R"("\U0010fffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
  // %q on an error quotes its message.
  EXPECT_EQ(base::Sprintf("%q", base::New("a\"b")), R"("a\"b")");
}

// From one second up the text is split into hours, minutes and seconds: 3723s is 3600 + 120 + 3,
// so 1h2m3s. Zero seconds are still written after minutes, as in 3m0s. Below a second a single
// smaller unit is used, with a decimal fraction where needed, so 1500ns gives 1.5µs.
TEST(Sprintf, DurationsInCompactForm) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {250ms, "250ms"},       {1500ms, "1.5s"},   {15s, "15s"},
      {60s, "1m0s"},        {180s, "3m0s"},         {300s, "5m0s"},     {31750ms, "31.75s"},
      {1us, "1\u00b5s"},    {1500ns, "1.5\u00b5s"}, {999ns, "999ns"},   {3723s, "1h2m3s"},
      {-1500ms, "-1.5s"},   {100ms, "100ms"},       {1200ms, "1.2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
  // Other chrono units are accepted directly, and %s prints a duration just as %v does.
  EXPECT_EQ(base::Sprintf("after %v (%s)", 90s, std::chrono::milliseconds(1)), "after 1m30s (1ms)");
}

}  // namespace
