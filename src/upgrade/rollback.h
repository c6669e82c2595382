// The decision after the swap: the new install is committed when its service registers,
// reports the target version and proves healthy; otherwise the parked previous install
// is put back and its service started, and when even that fails the kill switch is
// lifted where that is safe, so that nobody is left without internet. Also the two
// other moments an upgrade can be left half-done: a failed swap, and a run interrupted
// between rotating the install aside and promoting the new one.
//
// Every real action is a function the caller passes in; the package itself only
// decides and logs.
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
#include "upgrade/swap.h"

namespace upgrade {

// After a rollback the restored service gets this long to reach RUNNING.
inline constexpr base::Duration kRestoredRunningWait = std::chrono::seconds(20);
// The version probe's deadline.
inline constexpr base::Duration kVersionProbeTimeout = std::chrono::seconds(15);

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

// What Run needs, each bound by the caller to the running system.
struct PostSwapSteps {
  std::function<base::Error(const std::string& exe, const std::string& verb)> Register;
  std::function<base::Error(const std::string& exe, const std::string& version)> VerifyVersion;
  std::function<base::Error(const std::string& service, const std::string& version)> CheckHealth;
  std::function<base::Error(const std::string& previous)> Restore;
  std::function<void(const std::string& service)> Start;
  std::function<bool(const std::string& service, base::Duration timeout)> PollRunning;
  std::function<base::Error(const std::string& app)> LaunchApp;
  std::function<void(const std::string& previous)> DiscardPrevious;
  // How many of the product's kill-switch filters are still in force after the lift.
  std::function<int()> LiftBlock;
  std::function<base::Error()> CommitSequence;  // may be empty: nothing to record
  base::LogFunc Logf;                           // may be empty
};

// The steps of Finish with their arguments already bound.
struct BoundSteps {
  std::function<base::Error()> registerService;
  std::function<base::Error()> versionCheck;
  std::function<base::Error()> healthCheck;
  std::function<base::Error(const std::string& previous)> restore;
  std::function<void()> start;
  std::function<bool()> restoredRunning;
  std::function<base::Error()> reRegister;
  std::function<base::Error()> launch;
  std::function<void(const std::string& previous)> discard;
  std::function<int()> lift;
  std::function<bool()> runningNow;     // may be empty
  std::function<base::Error()> commit;  // may be empty
};

// Runs the post-swap steps of the install in installDir and commits or rolls back.
// previous is where the replaced install is parked, "" for a fresh install.
base::Error Run(const std::string& installDir, const std::string& service, const std::string& version,
                const std::string& previous, const PostSwapSteps& steps);

// The decision itself.
base::Error Finish(const std::string& previous, const BoundSteps& steps, const base::LogFunc& log);

// Calls lift and logs how many filters remain; a lift that throws counts as not lifted (1).
int liftBlock(const std::function<int()>& lift, const base::LogFunc& log);

// The lift after the previous files could not be put back: never under a service that
// reads RUNNING (it keeps its own kill switch), else liftBlock.
int liftAfterFailedRestore(const std::function<bool()>& runningNow, const std::function<int()>& lift,
                           const base::LogFunc& log);

// What settling a failed swap needs.
struct ServiceSteps {
  std::string Service;
  std::function<void(const std::string& service)> Start;
  std::function<bool(const std::string& service, base::Duration timeout)> PollRunning;
  std::string App;
  std::function<base::Error(const std::string& app)> LaunchApp;
  std::function<int()> LiftBlock;
  std::function<bool(const std::string& service)> IsRunning;  // not used by the settle
  base::LogFunc Logf;

  // Logf, or a logger that discards everything.
  base::LogFunc logger() const;
};

struct SettleOutcome {
  bool attempted = false;
  bool running = false;
  bool appLaunched = false;
  int blockRemaining = 0;
};

// After the swap failed (the swap driver already restarted the previous service once):
// the previous service brought back, or the kill switch lifted.
SettleOutcome SettleAfterFailedSwap(const ServiceSteps& steps);

// The pipeline's result for a failed swap: swapErr itself when there was no previous
// service or it runs again; a RollbackFailedError when it does not.
base::Error SettleSwapFailure(base::Error swapErr, bool hadService, const ServiceSteps& steps);

// Repairs what a run interrupted between rotation and promotion left: the install
// directory without its service program while "<install>.old" holds the previous one.
// Also removes a leftover "<install>.failed". Runs before anything is extracted.
base::Error RecoverInterruptedSwap(upgrade::FS& fs, const std::string& installDir, const base::LogFunc& log);

// Runs "<exe> --version" (15 s) and compares its first output line with version; an
// empty version skips the comparison (logged).
base::Error VerifyInstalledVersion(base::ProgramRunner& runner, const std::string& exe,
                                   const std::string& version, const base::LogFunc& log);

}  // namespace upgrade
