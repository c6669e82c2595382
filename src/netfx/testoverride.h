// The .NET step's process-wide test override: a hook through which test builds make
// the step pretend .NET is missing or use a local redistributable. The installer
// switches it off first thing, so nothing a user can set reaches it.
#pragma once

namespace netfx {

// Clears the override and switches it off for the rest of the process. Safe to call
// from any task.
void DisableTestOverride();

// Whether an override may still be applied (on until DisableTestOverride).
bool testOverrideEnabled();

}  // namespace netfx
