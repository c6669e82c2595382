// The swap and post-swap steps over the swap driver, service control and the rollback
// decision.
#include "freshness/seqenv.h"
#include "upgrade/rollback.h"
#include "servicectl/servicectl.h"
#include "setup/steps/swap_steps.h"
#include "upgrade/driver.h"

namespace setup {

namespace {

upgrade::Deps driverDeps(const SwapBindings& b, const base::LogFunc& log) {
  upgrade::Deps d = upgrade::ProductionDeps(log);
  d.killSwitch.begin = b.beginBlock;
  d.killSwitch.release = b.releaseBlock;
  return d;
}

class systemSwap final : public SwapAndCommitSteps {
 public:
  systemSwap(SwapBindings b, base::LogFunc log)
      : b_(std::move(b)),
        log_(std::move(log)),
        runner_(base::SystemRunner()),
        driver_(driverDeps(b_, log_)),
        sc_(servicectl::ProductionDeps(log_)) {}

  base::Error SwapStagingIntoInstall(const std::string& staging, std::string* previous) override {
    return driver_.SwapStagingIntoInstall(staging, {upgrade::KeepPreviousInstall(*previous)});
  }

  base::Error SettleSwapFailure(const SwapFailure& f) override {
    upgrade::ServiceSteps s;
    s.Service = f.serviceName;
    s.Start = [this](const std::string& name) { sc_.StartNamedService(name); };
    s.PollRunning = [this](const std::string& name, base::Duration d) { return sc_.PollServiceRunning(name, d); };
    s.App = f.appPath;
    s.LaunchApp = b_.launchApp;
    s.LiftBlock = b_.liftBlock;
    s.IsRunning = [this](const std::string& name) { return sc_.IsServiceRunning(name); };
    s.Logf = f.log;
    return upgrade::SettleSwapFailure(f.err, f.previousService, s);
  }

  base::Error RegisterCheckAndCommit(const RollRequest& req) override {
    upgrade::PostSwapSteps p;
    p.Register = [this](const std::string& exe, const std::string& verb) { return sc_.RunServiceVerb(exe, verb); };
    p.VerifyVersion = [this, &req](const std::string& exe, const std::string& version) {
      return upgrade::VerifyInstalledVersion(*runner_, exe, version, req.log);
    };
    p.CheckHealth = b_.checkHealth;
    p.Restore = [this](const std::string& prev) { return driver_.RestorePreviousInstall(prev); };
    p.Start = [this](const std::string& name) { sc_.StartNamedService(name); };
    p.PollRunning = [this](const std::string& name, base::Duration d) { return sc_.PollServiceRunning(name, d); };
    p.LaunchApp = b_.launchApp;
    p.DiscardPrevious = [this](const std::string& prev) { driver_.DiscardPreviousInstall(prev); };
    p.LiftBlock = b_.liftBlock;
    p.CommitSequence = [&req] {
      freshness::FreshSeqDeps d = freshness::SystemFreshSeqDeps(req.freshDocument);
      d.log = req.log;
      return freshness::CommitFreshSeq(d);
    };
    p.Logf = req.log;
    return upgrade::Run(req.installDir, req.serviceName, req.targetVersion, req.previous, p);
  }

 private:
  SwapBindings b_;
  base::LogFunc log_;
  std::shared_ptr<base::ProgramRunner> runner_;
  upgrade::Driver driver_;
  servicectl::ServiceControl sc_;
};

}  // namespace

std::unique_ptr<SwapAndCommitSteps> SystemSwapSteps(SwapBindings bindings, base::LogFunc log) {
  return std::make_unique<systemSwap>(std::move(bindings), std::move(log));
}

}  // namespace setup
