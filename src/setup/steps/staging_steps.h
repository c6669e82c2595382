// The staging steps of an install: the embedded payload unpacked into the staging
// directory with Setup's limits, then proved against its manifests.
#pragma once

#include <memory>

#include "base/log.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

// Works through fs (which must outlive the steps) and reports the verified engines
// to log.
std::unique_ptr<setup::StagingSteps> EmbeddedStagingSteps(host::FileSystem& fs, base::LogFunc log);

}  // namespace setup
