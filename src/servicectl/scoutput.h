// What the system's service tools print, read the way Setup relies on it: the state of
// `sc query`, the last exit code, the process number of `sc queryex`, and the first field
// of `tasklist /FO CSV /NH`. Output is read as bytes, split at line feeds, and every line
// is trimmed of surrounding white space before it is looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace servicectl {

// What a service query says about the service.
enum class ScState {
  Unknown = 0,  // could not be determined; always comes with an error
  Active = 1,   // exists and is anything but STOPPED (running, pending, paused)
  Stopped = 2,  // exists and is STOPPED
  Absent = 3,   // not installed (sc.exe ended with 1060, ERROR_SERVICE_DOES_NOT_EXIST)
};

// A tool that ran to its end with a non-zero exit code: "exit status %d".
class ExitCodeError : public base::ErrorNode {
 public:
  explicit ExitCodeError(int code) : Code(code) {}
  std::string message() const override;
  int Code;
};

// The exit code an error carries (an ExitCodeError anywhere in its chain).
std::optional<int> ExitCodeOf(const base::Error& err);

// sc.exe's exit code for a service that is not installed.
inline constexpr int kErrServiceDoesNotExist = 1060;

// A classified query: state Unknown comes with err, the others without.
struct Classified {
  ScState state = ScState::Unknown;
  base::Error err;
};

// The state of one `sc query` run:
// - the run failed: Absent when it ended with exit code 1060, else Unknown with
//   "sc query failed: %w";
// - else the first line that begins with "STATE", continues (trimmed) with a colon and
//   has two fields after it: Stopped when the second is exactly "STOPPED", else Active;
//   other STATE lines are skipped;
// - no such line: Unknown with "sc query: no STATE line in the output".
//
//   auto c = servicectl::ClassifyScQuery(out.output, out.err);
//   if (c.state == servicectl::ScState::Unknown) log(c.err.message());
Classified ClassifyScQuery(std::string_view output, const base::Error& runErr);

// Whether the first WIN32_EXIT_CODE line names a failure exit: its first field after
// the colon is exactly 1067 (ERROR_PROCESS_ABORTED) or 1066
// (ERROR_SERVICE_SPECIFIC_ERROR). No such line: false.
bool exitedWithFailure(std::string_view output);

// The process number of `sc queryex` output: the first "PID" line whose text after the
// colon is a non-zero decimal number. None (a stopped service reads 0): nullopt.
std::optional<uint32_t> parseSwapServicePID(std::string_view output);

// Whether some line of `tasklist /FO CSV /NH` output names image in its first field
// (the text between the opening double quote and the next one, compared without
// case). The informational line tasklist prints when nothing matches has no quote.
bool parseTasklistMatchSwap(std::string_view output, std::string_view image);

}  // namespace servicectl
