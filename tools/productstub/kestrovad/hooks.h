// Test hooks of the stand-in service program: a kestrovad.test.json beside the exe
// makes it misbehave on purpose, so that end-to-end tests can drive the installer's
// health check and rollback. Without the file it behaves like the real service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace productstub {

inline constexpr const char* kHooksFileName = "kestrovad.test.json";

// How a planned failure ends the service process.
enum class CrashMode {
  // Reports STOPPED with ERROR_SERVICE_SPECIFIC_ERROR (1066), then exits: the
  // control manager sees the failure even where a vanished process is not noticed.
  Stopped,
  // Exits without telling the control manager, like a real crash (1067 on Windows).
  Abort,
};

struct TestHooks {
  std::optional<std::string> versionOverride;  // printed by --version and put in the marker
  std::optional<int> installExitCode;          // "install" exits with it and does nothing
  std::optional<int> uninstallExitCode;        // "uninstall" exits with it and does nothing
  int64_t startDelayMs = 0;                    // START_PENDING this long before RUNNING
  bool noMarker = false;                       // never write the readiness marker
  std::optional<int64_t> crashAfterReadyMs;    // fail this long after readiness
  CrashMode crashMode = CrashMode::Stopped;
  bool killSwitchArmed = false;  // the user armed the kill switch (whatever the mode)
  bool ignoreStop = false;  // a stop request is accepted and ignored: the service runs on
};

// Parses the hooks file's text. Unknown keys and wrong types are refused, so that a
// misspelt hook fails the test instead of being silently ignored.
base::Result<TestHooks> ParseTestHooks(std::string_view text);

// Reads kestrovad.test.json from dir; no file means no hooks.
base::Result<TestHooks> LoadTestHooks(const std::string& dir);

}  // namespace productstub
