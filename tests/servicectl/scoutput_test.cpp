// The readers of sc.exe and tasklist output, on what Windows prints.
#include "servicectl/scoutput.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fmt.h"
#include "windows_output.h"

namespace {

using servicectl::ScState;

// Builds the typed error that carries a program's exit code, so that the classifier can tell 1060
// from other failures without reading the message.
base::Error exitCode(int code) { return base::Make<servicectl::ExitCodeError>(code); }

// One run of sc query as the classifier receives it. An empty runErr stands for a program that ran
// and exited with 0.
struct ClassifyCase {
  const char* what;
  std::string output;
  base::Error runErr;
  ScState want;
  const char* wantErr;  // nullptr: no error
};

TEST(ClassifyScQuery, Table) {
  // The run error is weighed before the text: 1060 gives Absent even beside a RUNNING block.
  // Without an error, a usable STATE line needs a colon and two fields after it. A second field of
  // exactly STOPPED means Stopped, and the other values here, such as STOP_PENDING, mean Active,
  // so a service still on its way down is not taken for stopped.
  const ClassifyCase cases[] = {
      {"running", fixtures::kQueryRunning, {}, ScState::Active, nullptr},
      {"stopped", fixtures::kQueryStopped, {}, ScState::Stopped, nullptr},
      {"stopped after a crash", fixtures::kQueryStoppedCrashed, {}, ScState::Stopped, nullptr},
      {"start pending", fixtures::kQueryStartPending, {}, ScState::Active, nullptr},
      {"stop pending", fixtures::kQueryStopPending, {}, ScState::Active, nullptr},
      {"queryex layout", fixtures::kQueryExStopped, {}, ScState::Stopped, nullptr},
      {"LF line ends", "STATE : 1  STOPPED\n", {}, ScState::Stopped, nullptr},
      // The first usable STATE line decides; unusable ones are skipped.
      {"STATE without a colon is skipped",
       "STATE 4 RUNNING\r\nSTATE : 1  STOPPED\r\n",
       {},
       ScState::Stopped,
       nullptr},
      {"STATE with one field is skipped",
       "STATE : 4\r\nSTATE : 1 STOPPED\r\n",
       {},
       ScState::Stopped,
       nullptr},
      {"only the first usable STATE line counts",
       "STATE : 4 RUNNING\r\nSTATE : 1 STOPPED\r\n",
       {},
       ScState::Active,
       nullptr},
      {"STOPPED must be the second field exactly", "STATE : 1 STOPPED_X\r\n", {}, ScState::Active, nullptr},
      // 1060 is the missing service whatever was printed; any other failure is unknown.
      {"1060 is absent", fixtures::kQueryMissing, exitCode(1060), ScState::Absent, nullptr},
      {"1060 with a running block is still absent", fixtures::kQueryRunning, exitCode(1060), ScState::Absent,
       nullptr},
      {"access denied", fixtures::kQueryDenied, exitCode(5), ScState::Unknown,
       "sc query failed: exit status 5"},
      {"start failure", "", base::New("start \\\\?\\unavailable-system-directory\\sc.exe: not found"),
       ScState::Unknown, "sc query failed: start \\\\?\\unavailable-system-directory\\sc.exe: not found"},
      {"1060 wrapped deeper", "", base::Errorf("run: %w", exitCode(1060)), ScState::Absent, nullptr},
      {"no STATE line",
       fixtures::kChangeConfig2Success,
       {},
       ScState::Unknown,
       "sc query: no STATE line in the output"},
      {"empty output", "", {}, ScState::Unknown, "sc query: no STATE line in the output"},
      {"indented STATE without fields",
       "        STATE              :\r\n",
       {},
       ScState::Unknown,
       "sc query: no STATE line in the output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = servicectl::ClassifyScQuery(c.output, c.runErr);
    EXPECT_EQ(got.state, c.want);
    if (c.wantErr) {
      // ASSERT leaves the test here if there is no error, so the message comparison below has a
      // real error to read.
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), c.wantErr);
    } else {
      EXPECT_FALSE(got.err) << got.err.message();
    }
  }
}

// The classifier adds its own prefix to the message but must wrap the run error, not flatten it to
// text: callers still need to match the original and to get the 5 back out of it.
TEST(ClassifyScQuery, UnknownKeepsTheRunErrorReachable) {
  base::Error run = exitCode(5);
  auto got = servicectl::ClassifyScQuery("", run);
  EXPECT_TRUE(base::Is(got.err, run));
  EXPECT_EQ(servicectl::ExitCodeOf(got.err), 5);
}

// Only the first WIN32_EXIT_CODE line is read and its field is compared whole: 1067 counts as a
// failure but 10670 does not. 1077 is not zero, yet it is no failure, because the service has not
// run.
TEST(ExitedWithFailure, Table) {
  const struct {
    const char* what;
    std::string output;
    bool want;
  } cases[] = {
      {"1067 after a crash", fixtures::kQueryStoppedCrashed, true},
      {"1066 service-specific", fixtures::kQueryStoppedSpecific, true},
      {"0 clean stop", fixtures::kQueryStopped, false},
      {"1077 never started", "WIN32_EXIT_CODE : 1077  (0x435)\r\n", false},
      {"no exit-code line", fixtures::kQFailureNone, false},
      {"only the first exit-code line counts",
       "WIN32_EXIT_CODE : 0 (0x0)\r\nWIN32_EXIT_CODE : 1067 (0x42b)\r\n", false},
      {"no colon", "WIN32_EXIT_CODE 1067\r\n", false},
      {"SERVICE_EXIT_CODE is not read", "SERVICE_EXIT_CODE : 1067 (0x42b)\r\n", false},
      {"the field must be exact", "WIN32_EXIT_CODE : 10670 (0x29ae)\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(servicectl::exitedWithFailure(c.output), c.want) << c.what;
  }
}

// Zero is what sc prints for a service without a process, so it is skipped like text that is not a
// number. The upper limit is that of uint32_t: 4294967295 is accepted, and 4294967296 gives no
// value instead of wrapping round to 0.
TEST(ParseSwapServicePID, Table) {
  const struct {
    const char* what;
    std::string output;
    std::optional<uint32_t> want;
  } cases[] = {
      {"running service", fixtures::kQueryExRunning, 2468},
      {"stopped service reads 0", fixtures::kQueryExStopped, std::nullopt},
      {"sc query has no PID line", fixtures::kQueryRunning, std::nullopt},
      {"missing service", fixtures::kQueryMissing, std::nullopt},
      {"first non-zero wins", "PID : 0\r\nPID : 77\r\nPID : 88\r\n", 77},
      {"not a number is skipped", "PID : abc\r\nPID : 12\r\n", 12},
      {"no colon", "PID 12\r\n", std::nullopt},
      {"largest process number", "PID : 4294967295\n", 4294967295u},
      {"too large for a process number", "PID : 4294967296\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(servicectl::parseSwapServicePID(c.output), c.want) << c.what;
  }
}

// The image name must equal the whole first quoted field, ignoring case. For kestrovad.exe, both
// kestrovad-helper.exe and the shorter kestrovad.ex are refused, so another program's process is
// not mistaken for the service. A quote that is not closed yields no match, even when the text
// after it is right.
TEST(ParseTasklistMatchSwap, Table) {
  const struct {
    const char* what;
    std::string output;
    bool want;
  } cases[] = {
      {"the filtered process", fixtures::kTasklistMatch, true},
      {"nothing matched", fixtures::kTasklistNoTasks, false},
      {"image name without case, among others", fixtures::kTasklistWithHeader, true},
      {"another image", "\"kestrovad-helper.exe\",\"2468\",\"Services\",\"0\",\"1 K\"\r\n", false},
      {"a prefix of the name is not the name", "\"kestrovad.ex\",\"2468\"\r\n", false},
      {"unterminated quote", "\"kestrovad.exe\r\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // The expected name is passed in lower case, so the row with different case in the output
    // depends on the comparison ignoring case.
    EXPECT_EQ(servicectl::parseTasklistMatchSwap(c.output, "kestrovad.exe"), c.want) << c.what;
  }
}

}  // namespace
