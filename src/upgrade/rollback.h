// After the swap: the new service registered and proved (its version, then its health),
// and, when a run failed and its journal was undone, what the user is told: the previous
// install runs again (RolledBackError), or it could not be brought back and the kill
// switch was lifted where that is safe, so that nobody is left without internet
// (RollbackFailedError).
//
// The undo itself is the run's journal (the driver's changes); this package only proves,
// decides and logs, over functions the caller binds to the running system.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "upgrade/rollback_errors.h"

namespace upgrade {

// After a rollback the restored service gets this long to reach RUNNING.
inline constexpr base::Duration kRestoredRunningWait = std::chrono::seconds(20);

// The prefixes of the failed post-swap steps.
inline constexpr const char* kPrefixRegistration = "install: service registration";
inline constexpr const char* kPrefixVersionCheck = "install: post-install version check";
inline constexpr const char* kPrefixHealthCheck = "install: post-install health check";

// A failed post-swap step: "<prefix>: <err>", unwrapping to err.
class StepError : public base::ErrorNode {
 public:
  StepError(std::string prefix, base::Error err) : prefix_(std::move(prefix)), err_(std::move(err)) {}
  std::string message() const override;
  std::vector<base::Error> unwrap() const override { return {err_}; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  base::Error err_;
};

// What proving the new install needs, each bound by the caller to the running system.
struct ProveSteps {
  std::function<base::Error(const std::string& exe, const std::string& verb)> Register;
  std::function<base::Error(const std::string& exe, const std::string& version)> VerifyVersion;
  std::function<base::Error(const std::string& service, const std::string& version)> CheckHealth;
};

// Registers the new service ("install" verb of installDir\kestrovad.exe), then checks its
// version, then its health: the first failure, wrapped in a StepError with its prefix.
base::Error Prove(const std::string& installDir, const std::string& service, const std::string& version,
                  const ProveSteps& steps);

// What settling a failure needs once the run's journal was undone.
struct SettleSteps {
  std::function<bool(const std::string& service, base::Duration timeout)> PollRunning;
  std::function<base::Error(const std::string& app)> LaunchApp;
  // How many of the product's kill-switch filters are still in force after the lift.
  std::function<int()> LiftBlock;
  base::LogFunc Logf;  // may be empty
};

// What the undo of a failed run showed.
struct Undone {
  bool swapped = false;    // the new install had been promoted (the failure came after the swap)
  bool stopped = false;    // the previous service had been stopped for the swap
  base::Error restoreErr;  // why the previous files could not be put back; success when they are
};

// The run's result after its journal was undone: err itself when nothing of the previous
// install had been touched (or it runs again after a failed swap, its app relaunched); a
// RolledBackError when the failure came after the swap and the previous install runs
// again (its app relaunched); a RollbackFailedError, after the lift, when the previous
// files are not back or its service does not run.
base::Error Settle(base::Error err, const std::string& service, const std::string& installDir,
                   const Undone& undone, const SettleSteps& steps);

// Calls lift and logs how many filters remain; a lift that throws counts as not lifted (1).
int liftBlock(const std::function<int()>& lift, const base::LogFunc& log);

// The lift after the previous files could not be put back: never under a service that
// reads RUNNING (it keeps its own kill switch), else liftBlock.
int liftAfterFailedRestore(const std::function<bool()>& runningNow, const std::function<int()>& lift,
                           const base::LogFunc& log);

// Runs "<exe> --version" (15 s) and compares its first output line with version; an
// empty version skips the comparison (logged).
base::Error VerifyInstalledVersion(base::ProgramRunner& runner, const std::string& exe,
                                   const std::string& version, const base::LogFunc& log);

}  // namespace upgrade
