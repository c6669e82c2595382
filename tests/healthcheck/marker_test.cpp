// The readiness marker's decoder and the verdict on a marker read from disk: size
// limits, key matching, types and ranges, the order of the checks, and which owners a
// build trusts.
#include "healthcheck/marker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using healthcheck::MarkerFile;

// Checks the decoder and the verdict on literal JSON and hand-built MarkerFile values, so no disk
// or service takes part, and compares the message text that callers would see. The decoder tests
// go from raw text to a decoded marker or an error. The verdict tests go from content, owner and
// reparse flag, together with a target version and a service pid, to a Reason that is empty on
// acceptance. kTarget and kValid must stay in step: kValid names version 10.0.64 and pid 100, and
// the verdict tests repeat both.
constexpr const char* kTarget = "10.0.64";
const std::string kValid = R"({"schema":1,"version":"10.0.64","pid":100,"startedAt":"2026-12-18T02:00:00Z"})";

TEST(ParseDaemonReadyMarker, ReadsTheFourKeysWhateverTheirCase) {
  // The pid is the largest uint32_t value and must still fit. The pid nested inside "extra" is a
  // string, so a decoder that looked below the top level would fail or overwrite the real one.
  auto m = healthcheck::parseDaemonReadyMarker(
      R"({"SCHEMA":2,"Version":"10.0.64","PID":4294967295,"STARTEDAT":"boot 7","extra":[1,{"pid":"x"}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Schema, 2);
  EXPECT_EQ(m->Version, "10.0.64");
  EXPECT_EQ(m->Pid, 4294967295u);
  EXPECT_EQ(m->StartedAt, "boot 7");

  // The last of two keys that differ only in case wins; startedAt may be missing.
  auto last = healthcheck::parseDaemonReadyMarker(R"({"schema":1,"version":"a","Version":"b","pid":1})");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Version, "b");
  EXPECT_EQ(last->StartedAt, "");
}

TEST(ParseDaemonReadyMarker, SizeLimits) {
  // Trailing spaces are legal JSON whitespace, so only the size changes and the content stays
  // valid. n must be at least kValid.size(), since the unsigned subtraction would wrap otherwise.
  auto padded = [](size_t n) { return kValid + std::string(n - kValid.size(), ' '); };
  EXPECT_TRUE(healthcheck::parseDaemonReadyMarker(padded(4096)));
  EXPECT_EQ(healthcheck::parseDaemonReadyMarker(padded(4097)).error().message(),
            "marker is 4097 bytes (want 1..4096)");
  // Empty input gets the size message and not a JSON error, so the size is judged before the text
  // is parsed.
  EXPECT_EQ(healthcheck::parseDaemonReadyMarker("").error().message(), "marker is 0 bytes (want 1..4096)");
}

TEST(ParseDaemonReadyMarker, RejectedContent) {
  struct Case {
    const char* content;
    const char* want;
  };
  // A missing key reads as its zero value: no schema gives the same message as schema 0, and no
  // pid the same as pid 0. The pid 4294967296 is one above the uint32_t range and must be refused,
  // not wrapped to 0, which would give "marker has no pid" instead.
  const Case cases[] = {
      {R"({"schema":0,"version":"1.2.3","pid":5})", "marker schema 0"},
      {R"({"schema":-3,"version":"1.2.3","pid":5})", "marker schema -3"},
      {R"({"version":"1.2.3","pid":5})", "marker schema 0"},
      {R"({"schema":1,"version":"","pid":5})", "marker has no version"},
      {R"({"schema":1,"pid":5})", "marker has no version"},
      {R"({"schema":1,"version":"1.2.3","pid":0})", "marker has no pid"},
      {R"({"schema":1,"version":"1.2.3"})", "marker has no pid"},
      // Wrong types and values out of range.
      {R"({"schema":"1","version":"1.2.3","pid":5})",
       "marker is not valid: json: field \"schema\" is not an integer"},
      {R"({"schema":1.5,"version":"1.2.3","pid":5})",
       "marker is not valid: json: field \"schema\" is not an integer"},
      {R"({"schema":1,"version":5,"pid":5})", "marker is not valid: json: field \"version\" is not a string"},
      {R"({"schema":1,"version":"1.2.3","pid":-1})",
       "marker is not valid: json: field \"pid\" is out of range"},
      {R"({"schema":1,"version":"1.2.3","pid":4294967296})",
       "marker is not valid: json: field \"pid\" is out of range"},
      {R"({"schema":1,"version":"1.2.3","pid":5,"startedAt":7})",
       "marker is not valid: json: field \"startedAt\" is not a string"},
      {R"([1])", "marker is not valid: json: not an object"},
      {"\xEF\xBB\xBF{\"schema\":1,\"version\":\"1.2.3\",\"pid\":5}",
       "marker is not valid: it starts with a UTF-8 byte-order mark"},
  };
  for (const Case& c : cases) {
    auto m = healthcheck::parseDaemonReadyMarker(c.content);
    ASSERT_FALSE(m) << c.content;
    EXPECT_EQ(m.error().message(), c.want) << c.content;
  }
  // A cut-off object, a second value after a complete one, and a byte that UTF-8 never uses. Only
  // the prefix is compared, which leaves the parser's detail free to change.
  for (const char* malformed : {"{", R"({"schema":1} {})", "\xff"}) {
    auto m = healthcheck::parseDaemonReadyMarker(malformed);
    ASSERT_FALSE(m) << malformed;
    EXPECT_EQ(m.error().message().rfind("marker is not valid: ", 0), 0u) << m.error().message();
  }
}

TEST(MarkerVerdict, FirstFailingCheckGivesTheReason) {
  struct Case {
    const char* name;
    MarkerFile file;
    uint32_t servicePID;
    std::string want;
  };
  // Both the version and the pid (99 against 100) are wrong here, so the expected version message
  // shows which check comes first.
  const std::string otherVersion = R"({"schema":1,"version":"10.0.63","pid":99,"startedAt":"x"})";
  // The rows named "before" break the check they name and a later one too. The reparse row, for
  // example, also has an untrusted owner and empty content, yet only the reparse reason may
  // appear.
  const Case cases[] = {
      {"reparse before the owner",
       {"", "S-1-5-21-1-2-3-1001", true},
       100,
       "the marker is a reparse point or lies behind one"},
      {"owner before the content",
       {"{", "S-1-5-21-1-2-3-1001", false},
       100,
       "the marker is owned by \"S-1-5-21-1-2-3-1001\", not SYSTEM/Administrators"},
      {"owners compare exactly",
       {kValid, "s-1-5-18", false},
       100,
       "the marker is owned by \"s-1-5-18\", not SYSTEM/Administrators"},
      {"no owner", {kValid, "", false}, 100, "the marker is owned by \"\", not SYSTEM/Administrators"},
      {"content before the version", {"{}", "S-1-5-18", false}, 100, "marker schema 0"},
      {"version before the pid",
       {otherVersion, "S-1-5-18", false},
       100,
       "the marker names version \"10.0.63\", not the target \"10.0.64\""},
      {"stale pid",
       {kValid, "S-1-5-32-544", false},
       200,
       "the marker names pid 100, the service runs pid 200 (stale marker)"},
  };
  for (const Case& c : cases) {
    healthcheck::Verdict v = healthcheck::markerVerdict(c.file, kTarget, c.servicePID);
    EXPECT_EQ(v.Reason, c.want) << c.name;
  }

  // These are the well-known SIDs of SYSTEM and the Administrators group. An accepted verdict also
  // carries the decoded marker, so its pid and start time are checked here as well.
  for (const char* owner : {"S-1-5-18", "S-1-5-32-544"}) {
    healthcheck::Verdict v = healthcheck::markerVerdict({kValid, owner, false}, kTarget, 100);
    EXPECT_EQ(v.Reason, "") << owner;
    EXPECT_EQ(v.Marker.Pid, 100u);
    EXPECT_EQ(v.Marker.StartedAt, "2026-12-18T02:00:00Z");
  }
}

// Wine reports every file as owned by S-1-5-21-0-0-0-1000. Only a build configured
// with KV_TRUST_WINE_USER trusts it; build/windows, the release configuration, must
// refuse such a marker.
TEST(MarkerVerdict, TheWineAccountIsTrustedOnlyByTheWineTestBuild) {
  // The expectation comes from a macro and not from the function under test, so a build whose two
  // settings disagree fails here.
  const bool wineTestBuild = KV_EXPECT_TRUST_WINE_USER;
  EXPECT_EQ(healthcheck::TrustsWineTestUser(), wineTestBuild);
  const MarkerFile wineOwned{kValid, "S-1-5-21-0-0-0-1000", false};
  healthcheck::Verdict v = healthcheck::markerVerdict(wineOwned, kTarget, 100);
  if (!wineTestBuild) {
    EXPECT_EQ(v.Reason, "the marker is owned by \"S-1-5-21-0-0-0-1000\", not SYSTEM/Administrators");
  } else {
    EXPECT_EQ(v.Reason, "");
  }
  // The rule of a Wine test build accepts it, and still no other user account; the
  // release rule refuses it.
  EXPECT_EQ(healthcheck::markerVerdictWith(true, wineOwned, kTarget, 100).Reason, "");
  // The account differs from the Wine one only in its last number, 1001 against 1000, so trusting
  // the common prefix would be caught.
  EXPECT_EQ(healthcheck::markerVerdictWith(true, {kValid, "S-1-5-21-0-0-0-1001", false}, kTarget, 100).Reason,
            "the marker is owned by \"S-1-5-21-0-0-0-1001\", not SYSTEM/Administrators");
  EXPECT_EQ(healthcheck::markerVerdictWith(false, wineOwned, kTarget, 100).Reason,
            "the marker is owned by \"S-1-5-21-0-0-0-1000\", not SYSTEM/Administrators");
  // The Wine rule adds an owner and does not replace the others: SYSTEM is still accepted.
  EXPECT_EQ(healthcheck::markerVerdictWith(true, {kValid, "S-1-5-18", false}, kTarget, 100).Reason, "");
}

}  // namespace
