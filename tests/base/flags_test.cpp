// Command-line flags: Go's flag-package rules, its error lines and its usage layout.
#include "base/flags.h"

#include <gtest/gtest.h>

#include "string_writer.h"

namespace {

// The flag set with its three values bound as references, which see what Parse stores. fs must
// stay the first member: members are initialized in order of declaration, and the others call it.
// One boolean starts false and the other true, so that a change in either direction can be seen.
struct Set {
  base::flag::FlagSet fs{"prog.exe"};
  const bool& quiet = fs.Bool("quiet", false, "suppress output");
  const bool& on = fs.Bool("on", true, "starts on");
  const std::string& fresh = fs.String("fresh", "", "path of the document");
};

// One command line and the state expected after it: the three flag values, and in rest the
// arguments left over once flag reading has stopped.
struct Case {
  std::vector<std::string> args;
  bool quiet;
  bool on;
  std::string fresh;
  std::vector<std::string> rest;
};

// Each row must parse without printing anything. A boolean takes its value only after "=", so in
// "-quiet false" the word false ends the flags and stays in rest. A string flag accepts either
// form, "-fresh=value" or "-fresh value".
TEST(FlagSet, ParsesTheWaysAFlagCanBeWritten) {
  const std::vector<Case> cases = {
      {{}, false, true, "", {}},
      {{"-quiet"}, true, true, "", {}},
      {{"--quiet"}, true, true, "", {}},
      {{"-fresh=C:\\a b.json"}, false, true, "C:\\a b.json", {}},
      {{"--fresh", "x=y"}, false, true, "x=y", {}},
      {{"-fresh", "-quiet"}, false, true, "-quiet", {}},  // a string flag takes the next argument as it is
      {{"-fresh="}, false, true, "", {}},
      {{"-on=false", "-quiet=1"}, true, false, "", {}},
      {{"-on=0", "-quiet=t"}, true, false, "", {}},
      {{"-on=F", "-quiet=TRUE"}, true, false, "", {}},
      {{"-on=False", "-quiet=True"}, true, false, "", {}},
      {{"-quiet", "extra", "-on=false"}, true, true, "", {"extra", "-on=false"}},  // stops at a non-flag
      {{"-quiet", "--", "-on=false"}, true, true, "", {"-on=false"}},              // "--" is consumed
      {{"-", "-quiet"}, false, true, "", {"-", "-quiet"}},                         // a lone dash is no flag
      {{"-quiet", "false"}, true, true, "", {"false"}},  // a boolean never takes the next argument
  };
  for (const Case& c : cases) {
    // A new set for each row, since parsed values stay in the set and would leak into the next
    // row.
    Set s;
    testutil::StringWriter out;
    ASSERT_EQ(s.fs.Parse(c.args, out), base::flag::ParseStatus::Ok) << out.text;
    EXPECT_EQ(s.quiet, c.quiet) << c.args.size();
    EXPECT_EQ(s.on, c.on);
    EXPECT_EQ(s.fresh, c.fresh);
    EXPECT_EQ(s.fs.Args(), c.rest);
    EXPECT_EQ(out.text, "");
  }
}

// Lookup gives access by name, with values as text whatever the flag's type. IsSet tells a flag
// that was given from one left at its default: quiet reads "false" here but is not set. An unknown
// name gives null.
TEST(FlagSet, LookupByNameSeesParsedValues) {
  Set s;
  testutil::StringWriter out;
  ASSERT_EQ(s.fs.Parse({"-fresh", "C:\\doc.json"}, out), base::flag::ParseStatus::Ok);
  const base::flag::Flag* f = s.fs.Lookup("fresh");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Value(), "C:\\doc.json");
  EXPECT_EQ(f->DefValue(), "");
  EXPECT_TRUE(s.fs.IsSet("fresh"));
  EXPECT_FALSE(s.fs.IsSet("quiet"));
  EXPECT_EQ(s.fs.Lookup("quiet")->Value(), "false");
  EXPECT_EQ(s.fs.Lookup("nope"), nullptr);
}

// The flags are defined out of order to show that the listing sorts them. Defaults of false and
// the empty string are left out, while "v" is shown in quotes and true without. The one-letter
// boolean has its text on the same line, and a line break in a description is indented like the
// first line.
TEST(FlagSet, UsageListsFlagsInLexicalOrderLikeGo) {
  base::flag::FlagSet fs("kestrova-setup.exe");
  fs.Bool("zeta", false, "last");
  fs.String("alpha", "", "a string");
  fs.Bool("x", false, "one letter");
  fs.String("dflt", "v", "with default");
  fs.Bool("multi", true, "two\nlines");
  EXPECT_EQ(fs.UsageText(),
            "Usage of kestrova-setup.exe:\n"
            "  -alpha string\n"
            "    \ta string\n"
            "  -dflt string\n"
            "    \twith default (default \"v\")\n"
            "  -multi\n"
            "    \ttwo\n"
            "    \tlines (default true)\n"
            "  -x\tone letter\n"
            "  -zeta\n"
            "    \tlast\n");
}

// Parsing ends at the first help flag or error: in "-quiet -h -bogus" the unknown flag is never
// reported. An unknown flag is named with one dash and without its value, so "--bogus=1" is
// reported as "-bogus".
TEST(FlagSet, HelpAndErrorsPrintTheUsage) {
  struct Bad {
    std::vector<std::string> args;
    base::flag::ParseStatus want;
    std::string firstLine;  // empty for help: only the usage is printed
  };
  const std::vector<Bad> cases = {
      {{"-h"}, base::flag::ParseStatus::Help, ""},
      {{"-help"}, base::flag::ParseStatus::Help, ""},
      {{"--help"}, base::flag::ParseStatus::Help, ""},
      {{"-quiet", "-h", "-bogus"}, base::flag::ParseStatus::Help, ""},
      {{"-bogus"}, base::flag::ParseStatus::Error, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, base::flag::ParseStatus::Error, "flag provided but not defined: -bogus"},
      {{"-quiet=yes"},
       base::flag::ParseStatus::Error,
       "invalid boolean value \"yes\" for -quiet: parse error"},
      {{"-fresh"}, base::flag::ParseStatus::Error, "flag needs an argument: -fresh"},
      {{"---quiet"}, base::flag::ParseStatus::Error, "bad flag syntax: ---quiet"},
      {{"-=x"}, base::flag::ParseStatus::Error, "bad flag syntax: -=x"},
  };
  for (const Bad& c : cases) {
    Set s;
    testutil::StringWriter out;
    EXPECT_EQ(s.fs.Parse(c.args, out), c.want) << c.args[0];
    // The expected usage comes from the set itself, because its exact layout is checked in the
    // test above. An error puts its own line in front, while help prints the usage alone.
    std::string want = c.firstLine.empty() ? s.fs.UsageText() : c.firstLine + "\n" + s.fs.UsageText();
    EXPECT_EQ(out.text, want);
  }
}

// Windows' way of writing switches, and stray arguments refused: what a deployment
// tool's command line is parsed with.
TEST(FlagSet, SlashFlagsAndStrayArgumentsWhenAsked) {
  // quiet and fresh are the values expected after Parse. They are compared for errors as well,
  // because flags read before the faulty argument keep their effect, but not for help.
  struct Strict {
    std::vector<std::string> args;
    base::flag::ParseStatus want;
    std::string firstLine;  // the error line; "" for none
    bool quiet;
    std::string fresh;
  };
  using S = base::flag::ParseStatus;
  // Names are matched with their case, so "/Quiet" is unknown, and the error repeats the slash as
  // it was typed. A stray word is an error before "--" but not after it. In "/quiet stray
  // -on=false" quiet is already true when "stray" ends the parsing.
  const std::vector<Strict> cases = {
      {{"/quiet", "/fresh", "/doc.json"}, S::Ok, "", true, "/doc.json"},  // a value stays as it is
      {{"/fresh=C:\\a.json", "-quiet"}, S::Ok, "", true, "C:\\a.json"},
      {{"/quiet=false"}, S::Ok, "", false, ""},
      {{"-quiet", "--", "stray", "/x"}, S::Ok, "", true, ""},  // after "--" nothing is read
      {{"/?"}, S::Help, "", false, ""},
      {{"/h"}, S::Help, "", false, ""},
      {{"/help", "/bogus"}, S::Help, "", false, ""},
      {{"/bogus"}, S::Error, "flag provided but not defined: /bogus", false, ""},
      {{"/Quiet"}, S::Error, "flag provided but not defined: /Quiet", false, ""},
      {{"/quiet", "stray", "-on=false"}, S::Error, "unexpected argument \"stray\"", true, ""},
      {{"-"}, S::Error, "unexpected argument \"-\"", false, ""},
      {{"/"}, S::Error, "unexpected argument \"/\"", false, ""},
  };
  for (const Strict& c : cases) {
    Set s;
    // Both options are set on the new set before Parse reads the arguments.
    s.fs.AcceptSlashFlags();
    s.fs.RefuseArguments();
    testutil::StringWriter out;
    EXPECT_EQ(s.fs.Parse(c.args, out), c.want) << c.args[0];
    std::string usage = s.fs.UsageText();
    // A successful parse prints nothing, so the expected text is empty then.
    if (c.want == S::Ok) usage = "";
    EXPECT_EQ(out.text, c.firstLine.empty() ? usage : c.firstLine + "\n" + usage) << c.args[0];
    if (c.want != S::Help) {
      EXPECT_EQ(s.quiet, c.quiet) << c.args[0];
      EXPECT_EQ(s.fresh, c.fresh) << c.args[0];
    }
  }
  // Without the two options a slash argument is no flag and ends the flags.
  Set plain;
  testutil::StringWriter out;
  // "/quiet" is an ordinary argument here and ends flag reading, so the "-quiet" after it is not
  // read either and both remain in Args.
  EXPECT_EQ(plain.fs.Parse({"/quiet", "-quiet"}, out), base::flag::ParseStatus::Ok);
  EXPECT_FALSE(plain.quiet);
  EXPECT_EQ(plain.fs.Args(), (std::vector<std::string>{"/quiet", "-quiet"}));
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  base::flag::FlagSet fs("p");
  fs.Bool("quiet", false, "");
  // The name alone decides: defining it again as a string throws although the first flag was a
  // boolean.
  EXPECT_THROW(fs.String("quiet", "", ""), std::logic_error);
}

}  // namespace
