// The swap and the post-swap steps of an install bound to the running system: the swap
// driver puts the staging tree in place with the previous install parked, then the new
// service is registered, its version and health proved, and the install committed or
// rolled back. A failed swap is settled (the previous service brought back, else the
// kill switch lifted).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "setup/pipeline/steps.h"

namespace setup {

// What the swap and the rollback take from the subsystems beside them.
struct SwapBindings {
  // Proves the new service healthy (the readiness marker and a stable process);
  // releases Setup's kill-switch block whatever the outcome.
  std::function<base::Error(const std::string& service, const std::string& version)> checkHealth;
  // Starts the app as the signed-in user (retrying for a while).
  std::function<base::Error(const std::string& app)> launchApp;
  // Lifts the product's kill-switch filters; answers how many are still in force.
  std::function<int()> liftBlock;
  // Setup's own kill-switch block while the service is down: raised before the old
  // service stops, released when the swap fails or is rolled back.
  std::function<void(const std::string& installDir)> beginBlock;
  std::function<void(bool healthy)> releaseBlock;
};

// One object for both groups: the rollback needs the driver that parked the previous
// install.
class SwapAndCommitSteps : public SwapSteps, public PostSwapSteps {};

#ifdef _WIN32
std::unique_ptr<SwapAndCommitSteps> SystemSwapSteps(SwapBindings bindings, base::LogFunc log);
#endif

}  // namespace setup
