// The process entry of Setup as logic over seams: overrides off, single-instance
// guard, command line, mode choice, log destination and the tasks of each mode.
// The production bindings are wired in one place (win32_main.cpp); tests drive the
// same logic with fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/log.h"
#include "progress/progress.h"
#include "setup/setuplog.h"
#include "setup/unattended.h"

namespace setup {

// The name of the session-local single-instance mutex.
inline constexpr const char* kSingleInstanceMutex = "Local\\Kestrova-Orvella-Setup-Running";
inline constexpr const char* kAlreadyRunning = "Kestrova Setup is already running.\n";

// The outcome of taking the single-instance mutex.
struct InstanceGuard {
  bool alreadyRunning = false;  // another Setup holds it
  base::Error err;              // creation failed otherwise; the run goes on unguarded
};

// The flags, defined on a flag set (the process's CommandLine() in production). Besides
// the one-dash forms the set reads Windows' "/name" and "/?", and refuses any argument
// that is not a flag (before a bare "--"): a deployment tool's "/uninstall /quiet"
// must never turn into an install.
struct Flags {
  const bool* uninstall = nullptr;
  const bool* quiet = nullptr;
  const bool* preview = nullptr;
  const std::string* fresh = nullptr;
  const bool* checkFloorGate = nullptr;
  const bool* silent = nullptr;
};
Flags DefineFlags(base::flag::FlagSet& set);

// Everything the entry does to the system, as function values. A null member marks a
// part this build does not have yet; the entry then says so and fails (exit code 1)
// instead of pretending. Members that "never return" end through exit. An exception
// that escapes a task (the pipeline, the window, the uninstall, the demo driver) is
// contained: it becomes an error naming the task, is logged, and ends the run with
// exit code 1 (after the failure's message box in the install mode).
struct EntryDeps {
  // Turns off the environment overrides and the .NET test override (first step).
  std::function<void()> disableOverrides;
  // Decodes the trusted freshness keys built into the program; a key that does not
  // decode stops the program at start rather than at the end of an install.
  std::function<void()> decodeTrustedKeys;
  // Creates the single-instance mutex and keeps it for the life of the process.
  std::function<InstanceGuard()> takeSingleInstance;
  // Standard error, for the texts written outside the logger.
  std::shared_ptr<base::Writer> errOut;
  // -check-floor-gate: writes the verdict lines to standard output and returns the
  // exit code (0 at or above the floor, 1 below).
  std::function<int()> checkFloorGate;
  // Points the logger at the setup log when it can; leaves it alone otherwise.
  std::function<void(base::Logger&)> setupFileLog;
  // Logs the trusted system-tools directory.
  std::function<void(const base::LogFunc&)> logSystemToolsDir;
  // The preview's demo driver (runs for ever).
  std::function<void(progress::ProgressController&)> runDemoDriver;
  // The window: returns when it is closed (success) or fails to start (error).
  std::function<base::Error(progress::ProgressController&)> runWindow;
  // The uninstall sequence.
  std::function<base::Error()> runUninstall;
  // The install pipeline with the -fresh value ("" when not given); it has already
  // shown any closing notices on success.
  std::function<base::Error(progress::ProgressController&, const std::string& freshDocument)> runInstall;
  // Shows the failure's message box (kind, bilingual body, icon) and returns when
  // the user has dismissed it. Null: no box.
  std::function<void(const base::Error&)> showInstallFailure;
  // Starts a task that runs alongside the caller (production: a detached thread).
  std::function<void(std::function<void()>)> startTask;
  // Hands the entry task to the UI main loop; does not return in production.
  std::function<void()> uiMainLoop;
  // Ends the process with the exit code; must not return (production: base::Exit).
  std::function<void(int)> exit;

  // Connects standard output and error to the console of the program that started
  // Setup when they lead nowhere (a GUI program started from a console gets no
  // streams); called before the usage or the floor-gate verdict is written.
  std::function<void()> attachConsole;
  // Whether anybody can see a window and answer a message box: false in session 0 and
  // on a window station that is not visible (a service's). Null: interactive. Without
  // an interactive desktop the run is unattended, as with -silent.
  std::function<bool()> interactiveDesktop;
  // The facts of the setup log's header line. Null: no header.
  std::function<RunFacts()> runFacts;
  // The install of an unattended run: no window, no message box (each is logged and
  // recorded in the report instead), no app launch when nobody is signed in.
  std::function<base::Error(progress::ProgressController&, const std::string& freshDocument, InstallReport&)>
      runUnattendedInstall;
};

// Texts of the parts a build may lack.
inline constexpr const char* kFloorGateUnavailable =
    "the floor-gate check is not available in this build; no verdict was computed\n";
inline constexpr const char* kWindowUnavailable = "[ui] installer window not available in this build";
inline constexpr const char* kUninstallUnavailable = "the uninstall sequence is not available in this build";
inline constexpr const char* kInstallUnavailable = "the install pipeline is not available in this build";

// The log line of an unattended run that nobody asked for with -silent.
inline constexpr const char* kNoInteractiveDesktop =
    "[setup] no interactive desktop: running unattended (no window, no message box)";

// Runs the entry: args are the command-line arguments after the program name, flags
// the set to define the flags on, log the process logger. Never returns normally:
// every way out goes through deps.exit with 0, 1 or 2, or in an unattended run with
// the deployment codes (0, 3010, 1618, 1638, 1603; 2 stays a bad command line). Once
// the log's destination is chosen, the run's first line is its header and its last
// the exit code.
[[noreturn]] void Main(const std::vector<std::string>& args, base::flag::FlagSet& flags, base::Logger& log,
                       const EntryDeps& deps);

}  // namespace setup
