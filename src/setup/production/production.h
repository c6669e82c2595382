// The production bindings of the entry's seams, wired in one place.
#pragma once

#include <string>

#include "base/error.h"
#include "progress/progress.h"
#include "setup/entry.h"
#include "setup/unattended.h"

namespace setup {

// Every seam of the entry bound to the running system.
EntryDeps ProductionDeps();

// Runs the install with every step group bound to the running system.
// With unattended, no message box is shown (each is logged and recorded there) and the
// app is not started when nobody is signed in.
base::Error RunProductionInstall(progress::ProgressController& pc, const std::string& freshDocument,
                                 InstallReport* unattended = nullptr);

}  // namespace setup
