// The service snapshot read from sc queryex.
#include "healthcheck/snapshot.h"

#include <charconv>

#include "base/strings.h"
#include "servicectl/scoutput.h"

namespace healthcheck {

namespace {

// A decimal number that fits 32 bits, digits only.
std::optional<uint32_t> parseDecimal32(std::string_view s) {
  uint32_t n = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Snapshot snapshotFromQueryEx(std::string_view output, const base::Error& runErr) {
  Snapshot snap;
  servicectl::Classified c = servicectl::ClassifyScQuery(output, runErr);
  switch (c.state) {
    case servicectl::ScState::Unknown:
      snap.err = c.err;
      return snap;
    case servicectl::ScState::Stopped:
    case servicectl::ScState::Absent:
      return snap;
    case servicectl::ScState::Active:
      break;
  }
  for (;;) {
    size_t lf = output.find('\n');
    std::string_view line = base::TrimSpace(output.substr(0, lf));
    if (line.starts_with("STATE")) {
      std::string_view rest = base::TrimSpace(line.substr(5));
      if (rest.starts_with(':')) rest.remove_prefix(1);
      auto f = base::Fields(rest);
      if (f.size() >= 2 && f[1] == "RUNNING") snap.running = true;
    } else if (line.starts_with("PID")) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        if (auto pid = parseDecimal32(base::TrimSpace(line.substr(colon + 1)))) snap.pid = *pid;
      }
    }
    if (lf == std::string_view::npos) break;
    output.remove_prefix(lf + 1);
  }
  return snap;
}

Snapshot queryServiceSnapshot(servicectl::ServiceControl& sc, const std::string& name) {
  // A hung sc.exe must not hold the check past its limit: one query gets the time a
  // probe query gets, and a query that runs out is a snapshot error like any other.
  servicectl::ToolOutput out = sc.RunTool(base::Context::Background(), servicectl::kScTool, {"queryex", name},
                                          servicectl::Output::Stdout, kSnapshotTimeout);
  return snapshotFromQueryEx(out.output, out.err);
}

}  // namespace healthcheck
