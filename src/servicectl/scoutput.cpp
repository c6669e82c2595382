// Readers of sc.exe and tasklist output.
#include "servicectl/scoutput.h"

#include <charconv>
#include <vector>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace servicectl {

namespace {

// The lines of output, split at line feeds and trimmed (a CR of CRLF goes with the trim).
std::vector<std::string_view> lines(std::string_view output) {
  // The views point into output, so the caller's buffer must outlive them. Empty output still
  // gives one empty line, and a final line feed adds an empty last one.
  std::vector<std::string_view> out;
  for (;;) {
    size_t lf = output.find('\n');
    out.push_back(base::TrimSpace(output.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    output.remove_prefix(lf + 1);
  }
  return out;
}

// The text after the first colon of a line, or nullopt when it has none.
std::optional<std::string_view> afterColon(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(colon + 1);
}

}  // namespace

std::string ExitCodeError::message() const { return base::Sprintf("exit status %d", Code); }

std::optional<int> ExitCodeOf(const base::Error& err) {
  if (auto e = base::As<ExitCodeError>(err)) return e->Code;
  return std::nullopt;
}

Classified ClassifyScQuery(std::string_view output, const base::Error& runErr) {
  if (runErr) {
    // A run that failed without an exit code, such as a timeout, gives nullopt here, which is
    // unequal to 1060 and falls through to Unknown.
    if (ExitCodeOf(runErr) == kErrServiceDoesNotExist) return {ScState::Absent, base::Error()};
    return {ScState::Unknown, base::Errorf("sc query failed: %w", runErr)};
  }
  for (std::string_view line : lines(output)) {
    if (!line.starts_with("STATE")) continue;
    std::string_view rest = base::TrimSpace(line.substr(5));
    if (!rest.starts_with(':')) continue;
    // "STATE : 4 RUNNING" leaves the fields 4 and RUNNING, so f[1] is the name of the state; a
    // line with the number alone is skipped.
    auto f = base::Fields(rest.substr(1));
    if (f.size() < 2) continue;
    return {f[1] == "STOPPED" ? ScState::Stopped : ScState::Active, base::Error()};
  }
  return {ScState::Unknown, base::New("sc query: no STATE line in the output")};
}

bool exitedWithFailure(std::string_view output) {
  for (std::string_view line : lines(output)) {
    if (!line.starts_with("WIN32_EXIT_CODE")) continue;
    auto rest = afterColon(line);
    // Unlike in the PID reader below, a matching line without a colon ends the search.
    if (!rest) return false;
    auto f = base::Fields(*rest);
    // ": 1067 (0x42b)" splits into 1067 and (0x42b), so the hexadecimal form doesn't disturb the
    // comparison.
    return !f.empty() && (f[0] == "1067" || f[0] == "1066");
  }
  return false;
}

std::optional<uint32_t> parseSwapServicePID(std::string_view output) {
  for (std::string_view line : lines(output)) {
    if (!line.starts_with("PID")) continue;
    auto rest = afterColon(line);
    if (!rest) continue;
    std::string_view digits = base::TrimSpace(*rest);
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole text must be the number: 12x stops short of the end, 4294967296 overflows uint32_t
    // and 0 means no process, so such lines are skipped.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0) continue;
    return pid;
  }
  return std::nullopt;
}

bool parseTasklistMatchSwap(std::string_view output, std::string_view image) {
  for (std::string_view line : lines(output)) {
    if (!line.starts_with('"')) continue;
    std::string_view rest = line.substr(1);
    size_t quote = rest.find('"');
    if (quote == std::string_view::npos) continue;
    // For "a.exe","12" the text compared is a.exe; the later fields are not looked at.
    if (base::EqualFoldRunes(rest.substr(0, quote), image)) return true;
  }
  return false;
}

}  // namespace servicectl
