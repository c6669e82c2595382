// Product version texts: parsing, comparison, the downgrade test, and reading which
// version is installed (the service binary's --version first, the uninstall entry's
// DisplayVersion second).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/process.h"
#include "host/fs.h"
#include "syspaths/installdir.h"

namespace versions {

// "updatesig: Kestrova is not installed (no daemon binary)". A version source that
// returns it (wrapped) ends the search: without the service binary the uninstall
// entry is stale and must not block an install.
extern const base::Error ErrNotInstalled;

// Two to four dot-separated components of 1 to 9 decimal digits; missing trailing
// components are 0. The only error is "version %q is not dotted-numeric".
//
//   auto v = versions::ParseVersion("10.0.64");  // {10, 0, 64, 0}
base::Result<std::array<int64_t, 4>> ParseVersion(std::string_view text);

// The text trimmed of surrounding white space when it is at most 64 bytes long and
// parses; otherwise "" (no usable version).
std::string cleanVersion(std::string_view text);

// -1, 0 or 1 by the first differing component; a parse error of either side (the
// left one first) is returned.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);

// True only when both versions clean to usable texts and installed is strictly higher.
bool IsDowngrade(std::string_view installed, std::string_view candidate);

// A way to learn the installed version: a version text or an error.
using VersionSource = std::function<base::Result<std::string>()>;

// Asks the sources in order (an empty one is skipped) and returns the first answer
// that cleans to a usable version, in its clean form. A source failing with
// ErrNotInstalled ends the search with "". Other failures and unusable answers are
// passed over; "" when nothing answers.
std::string InstalledVersion(const VersionSource& binary, const VersionSource& registry);

// A newer Kestrova is installed: the install is refused before anything changes. Its
// text is "a newer Kestrova (<installed>) is already installed; uninstall it first to
// install an older version".
class DowngradeError : public base::ErrorNode {
 public:
  explicit DowngradeError(std::string installed) : Installed(std::move(installed)) {}
  std::string message() const override;
  std::string Installed;  // the installed version, named in the user's message
};

// Refuses with a DowngradeError when the installed version, read from the binary
// source and then the registry source, is newer than target. Every state in which the
// installed version cannot be read lets the install go on.
//
//   if (auto err = versions::CheckDowngrade(fromBinary, fromARP, kTargetVersion)) return err;
base::Error CheckDowngrade(const VersionSource& binary, const VersionSource& registry,
                           std::string_view target);

// An output sink that keeps at most max bytes and silently drops the rest, always
// reporting the whole write as done, so a chatty child is never blocked by the cap.
class CapWriter : public base::Writer {
 public:
  explicit CapWriter(size_t maxBytes) : max(maxBytes) {}
  base::Result<size_t> Write(std::string_view data) override;

  std::string buf;
  size_t max;
};

// A probe writes what the program printed to out; it honours ctx (the program is
// killed when ctx ends).
using ProbeFunc = std::function<base::Error(const base::Context& ctx, base::Writer& out)>;

// Runs probe on a task of its own with a timeout and a byte cap and returns the first
// line of its output, trimmed (leading blank lines are skipped by the trim). A timeout
// fails with "version probe: %w" and leaves the task to end by itself; a probe error
// is returned unchanged.
base::Result<std::string> ProbeFirstLine(const ProbeFunc& probe, base::Duration timeout, size_t cap,
                                         base::Clock& clock);

// What InstalledVersionFromBinary needs from the system.
struct BinaryProbe {
  syspaths::PathSource installDir;              // the install directory
  std::shared_ptr<host::FileSystem> fs;         // to see whether the binary exists
  std::shared_ptr<base::ProgramRunner> runner;  // starts the binary
  base::Clock* clock = nullptr;                 // the probe's deadline
};

inline constexpr base::Duration kVersionProbeTimeout = std::chrono::seconds(15);
inline constexpr size_t kVersionProbeCap = 4096;

// Runs "kestrovad.exe --version" from the install directory (15 s, 4096 bytes kept,
// output drained for at most 2 s) and returns its first line. A missing binary fails
// with "%w: %s" wrapping ErrNotInstalled with its path.
base::Result<std::string> InstalledVersionFromBinary(const BinaryProbe& probe);

// One run of "<exe> --version": where it runs and the deadline the runner itself keeps.
struct VersionCommand {
  std::string exe;
  std::string dir;            // working directory; "" keeps Setup's own
  base::Duration timeout{0};  // zero: only the context ends the run
};

// Runs c.exe with the single argument --version, bound to ctx, standard output kept up
// to kVersionProbeCap bytes and drained for at most 2 s after the end, and returns the
// first line of what it printed, trimmed. Failures: the runner's error as it is; the
// context's error when the context ended the run; "no answer within %v" past c.timeout;
// "cancelled"; "exit status %d".
//
//   auto v = versions::RunVersionCommand(runner, ctx, {exe, installDir});
base::Result<std::string> RunVersionCommand(base::ProgramRunner& runner, const base::Context& ctx,
                                            const VersionCommand& c);

#ifdef _WIN32
// DisplayVersion of HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova
// (64-bit view), as stored. An open failure is returned as is; a read failure as
// "no DisplayVersion: <text>".
base::Result<std::string> InstalledVersionFromARP();
#endif

}  // namespace versions
