// The swap and the post-swap steps of an install bound to the running system: the swap
// driver adds its changes to the run's journal (the previous install parked, the new one
// promoted), then the new service is registered and its version and health proved. A
// failed run's undone journal is settled (the previous install running again, else the
// kill switch lifted).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"
#include "setup/pipeline/steps.h"

namespace setup {

// What the swap and the rollback take from the subsystems beside them.
struct SwapBindings {
  // Proves the new service healthy (the readiness marker and a stable process). Setup's
  // kill-switch block is the journal's: released when a service runs again.
  std::function<base::Error(const std::string& service, const std::string& version)> checkHealth;
  // Starts the app as the signed-in user (retrying for a while).
  std::function<base::Error(const std::string& app)> launchApp;
  // Lifts the product's kill-switch filters; answers how many are still in force.
  std::function<int()> liftBlock;
  // Setup's own kill-switch block while the service is down: raised before the old
  // service stops; released as healthy at the commit, as failed by the undo (after the
  // previous service is back).
  std::function<void(const std::string& installDir)> beginBlock;
  std::function<void(bool healthy)> releaseBlock;
  // The upgrade made progress: the block's hold limit starts again.
  std::function<void()> extendBlock;
};

// One object for both groups: the new service's undo needs the driver that swapped.
class SwapAndCommitSteps : public SwapSteps, public PostSwapSteps {};

#ifdef _WIN32
std::unique_ptr<SwapAndCommitSteps> SystemSwapSteps(SwapBindings bindings,
                                                    std::shared_ptr<host::FileSystem> fs, base::Clock& clock,
                                                    base::LogFunc log);
#endif

}  // namespace setup
