// The install pipeline: every step of an install in a fixed order, publishing its
// phase through the progress controller and returning the first error that ends the
// install. Each step reaches the system through InstallSteps (steps.h), which the
// entry wires with the production bindings and the tests with fakes.
#pragma once

#include <cstdint>
#include <string>

#include "applylock/applylock.h"
#include "base/clock.h"
#include "base/error.h"
#include "kestrova/settings.h"
#include "progress/progress.h"
#include "setup/pipeline/steps.h"

namespace setup {

// The version this Setup installs (the build setting KV_TARGET_VERSION, which also
// writes the version record and the manifest).
inline constexpr const char* kTargetVersion = KV_TARGET_VERSION;
// How long the apply lock is waited for.
inline constexpr base::Duration kApplyLockWait = std::chrono::seconds(5);
// The oldest .NET Framework release the app runs on (4.8).
inline constexpr uint32_t kMinNetFxRelease = 528040;
// The pause before the closing notices, while the window shows the 100 % phase.
inline constexpr base::Duration kClosingPause = std::chrono::milliseconds(1200);

// The product service's name. The environment override is never honoured by Setup.
std::string serviceName();

// What the command line asks of this install.
struct InstallOptions {
  // -fresh: the verified signed freshness document whose update sequence the commit
  // records; empty for none.
  std::string freshDocument;
};

// Runs the install. Returns success, or the first error that ends the install (its
// kind and message are the caller's to show). On success the closing notices (the
// app did not open; a restart is recommended) have been shown and dismissed. An
// exception that escapes a step ends the install like a failing step, with an error
// naming the stage it escaped from. Every machine change of the run is a journal change:
// on any failure, exception or cancel the journal is undone (the last change first, each
// step logged) before the result is returned. The apply lock, once taken, is released
// on every way out, after the result is final.
//
//   progress::ProgressController pc;
//   base::Error err = setup::RunInstall(pc, steps, {fresh});
//   if (err) { auto k = setup::Classify(err); show(setup::BodyFor(k, err)); }
base::Error RunInstall(progress::ProgressController& pc, const InstallSteps& steps,
                       const InstallOptions& options = {});

}  // namespace setup
