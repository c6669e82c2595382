// The swap and post-swap steps over the swap driver, service control and the rollback
// decision.
#include "base/winpath.h"
#include "freshness/seqenv.h"
#include "servicectl/servicectl.h"
#include "setup/steps/swap_steps.h"
#include "upgrade/driver.h"
#include "upgrade/rollback.h"

namespace setup {

namespace {

// Swaps the staged install into place, proves the new service, and settles the machine when a run
// fails. One driver serves both the swap and the service change, and both record their work in the
// caller's journal. RegisterAndProve follows SwapStagingIntoInstall; after that come
// RecordSequence on success or Settle on failure. driverDeps hands the kill-switch callbacks to
// the driver, while the health, launch and lift callbacks are passed on by the steps that need
// them.
upgrade::Deps driverDeps(const SwapBindings& b, const std::shared_ptr<host::FileSystem>& fs,
                         base::Clock& clock, const base::LogFunc& log) {
  upgrade::Deps d = upgrade::ProductionDeps(fs, clock, log);
  d.killSwitch.begin = b.beginBlock;
  d.killSwitch.release = b.releaseBlock;
  d.killSwitch.extend = b.extendBlock;
  return d;
}

class systemSwap final : public SwapAndCommitSteps {
 public:
  systemSwap(SwapBindings b, std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log)
      : b_(std::move(b)),
        fs_(std::move(fs)),
        log_(std::move(log)),
        runner_(base::SystemRunner()),
        driver_(driverDeps(b_, fs_, clock, log_)),
        sc_(servicectl::ProductionDeps(fs_, clock, log_)) {}

  base::Error SwapStagingIntoInstall(journal::Journal& j, const std::string& staging,
                                     std::string* previous) override {
    return driver_.SwapIn(j, staging, previous);
  }

  base::Error RegisterAndProve(journal::Journal& j, const RollRequest& req) override {
    // The service change enters the journal before anything is registered, so an undo already
    // covers the service if a later step fails.
    if (base::Error err = j.Do(driver_.NewServiceChange())) return err;
    upgrade::ProveSteps p;
    p.Register = [this](const std::string& exe, const std::string& verb) {
      return sc_.RunServiceVerb(exe, verb);
    };
    // req is captured by reference, so this function is valid only until RegisterAndProve returns.
    p.VerifyVersion = [this, &req](const std::string& exe, const std::string& version) {
      return upgrade::VerifyInstalledVersion(*runner_, exe, version, req.log);
    };
    p.CheckHealth = b_.checkHealth;
    return upgrade::Prove(req.installDir, req.serviceName, req.targetVersion, p);
  }

  void RecordSequence(const RollRequest& req) override {
    freshness::FreshSeqDeps d = freshness::SystemFreshSeqDeps(fs_, req.freshDocument);
    d.log = req.log;
    // A failure here is only logged: the step returns nothing, so it cannot turn a healthy install
    // into a failed one.
    if (base::Error err = freshness::CommitFreshSeq(d)) {
      req.log(base::Sprintf(
          "[install] warning: could not record the update sequence number (the update itself is healthy and "
          "stays): %v",
          err));
    }
  }

  base::Error Settle(const base::Error& err, const journal::UndoReport& undone, bool swapped,
                     const RollRequest& req) override {
    upgrade::SettleSteps s;
    s.PollRunning = [this](const std::string& name, base::Duration d) {
      return sc_.PollServiceRunning(name, d);
    };
    s.LaunchApp = b_.launchApp;
    s.LiftBlock = b_.liftBlock;
    s.Logf = req.log;
    // ReadUndo condenses the journal's undo report and the swapped flag into what Settle decides
    // on; the run's original error goes in as well, and Settle's answer is what the caller gets.
    return upgrade::Settle(err, req.serviceName, req.installDir, upgrade::ReadUndo(undone, swapped), s);
  }

 private:
  // Declaration order matters: driver_ and sc_ are built from the fields above them, because the
  // constructor's parameters have been moved from by then.
  SwapBindings b_;
  std::shared_ptr<host::FileSystem> fs_;
  base::LogFunc log_;
  std::shared_ptr<base::ProgramRunner> runner_;
  upgrade::Driver driver_;
  servicectl::ServiceControl sc_;
};

}  // namespace

std::unique_ptr<SwapAndCommitSteps> SystemSwapSteps(SwapBindings bindings,
                                                    std::shared_ptr<host::FileSystem> fs, base::Clock& clock,
                                                    base::LogFunc log) {
  return std::make_unique<systemSwap>(std::move(bindings), std::move(fs), clock, std::move(log));
}

}  // namespace setup
