// The launch steps over the native-image tool and the de-elevated launch.
#include "launch/launch.h"
#include "netfx/ngen.h"
#include "setup/steps/launch_steps.h"

namespace setup {

namespace {

class systemLaunch final : public setup::LaunchSteps {
 public:
  systemLaunch(host::FileSystem& fs, base::Clock& clock, base::LogFunc log)
      : fs_(fs), clock_(clock), log_(std::move(log)) {}
  void NGenInstallApp(const std::string& installDir) override {
    netfx::NGenInstallApp(fs_, clock_, installDir, log_);
  }
  bool ShellLaunchPreferred() override { return launch::ShellLaunchPreferred(); }
  base::Error LaunchViaShell(const std::string& app) override {
    return launch::LaunchViaShell(clock_, app, log_);
  }
  // Setup's own twin: the token way only; the pipeline has tried the shell itself.
  base::Error LaunchDeElevated(const std::string& app) override {
    return launch::SetupLaunchDeElevated(clock_, app, log_);
  }

 private:
  host::FileSystem& fs_;
  base::Clock& clock_;
  base::LogFunc log_;
};

}  // namespace

std::unique_ptr<setup::LaunchSteps> SystemLaunchSteps(host::FileSystem& fs, base::Clock& clock,
                                                      base::LogFunc log) {
  return std::make_unique<systemLaunch>(fs, clock, std::move(log));
}

}  // namespace setup
