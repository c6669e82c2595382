// The .NET step's process-wide test override: a hook through which test builds make
// the step pretend .NET is missing, download from other sources or use a local
// redistributable. The installer switches it off first thing, so nothing a user can set
// reaches it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "netfx/download.h"

namespace netfx {

struct TestOverride {
  bool ForceNotInstalled = false;
  std::vector<std::string> Sources;  // replaces the sources when not empty
  netfx::Pin Pin;                    // replaces the pin when its digest is not empty
  std::string LocalRedist;
};

// Sets the override DefaultOptions applies. Refused (false) once DisableTestOverride ran.
bool SetTestOverride(TestOverride o);

// Clears the override and switches it off for the rest of the process. Safe to call
// from any task.
void DisableTestOverride();

// Whether an override may still be set (on until DisableTestOverride).
bool testOverrideEnabled();

// The override to apply, if one is set and not switched off.
std::optional<TestOverride> activeTestOverride();

}  // namespace netfx
