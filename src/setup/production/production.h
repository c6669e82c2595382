// The production bindings of the entry's seams, wired in one place.
#pragma once

#include "setup/entry.h"
#include "setup/pipeline/pipeline.h"

namespace setup {

// Every seam of the entry bound to the running system.
EntryDeps ProductionDeps();

// Every step of the install bound to the running system. A step whose subsystem this
// build does not have yet fails with "<step>: not available in this build" when the
// pipeline reaches it, so an install stops there instead of pretending success.
InstallSteps ProductionInstallSteps();

}  // namespace setup
