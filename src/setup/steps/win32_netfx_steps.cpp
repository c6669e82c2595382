// The .NET steps on Windows: the prerequisite flow (present, or downloaded from the
// pinned sources and run) and the installed release the launch decision reads.
#include "base/context.h"
#include "netfx/ensure.h"
#include "netfx/release.h"
#include "setup/steps/netfx_steps.h"

namespace setup {

namespace {

class systemNetFx final : public setup::NetFxSteps {
 public:
  systemNetFx(std::shared_ptr<host::FileSystem> fs, base::Clock& clock) : fs_(std::move(fs)), clock_(clock) {}
  base::Result<bool> Ensure(const setup::NetFxRequest& req) override {
    netfx::Options o = netfx::DefaultOptions(fs_, clock_, req.workDir);
    o.Progress = [p = req.progress](const netfx::Event& e) {
      if (p) p({e.Phase, e.Done, e.Total});
    };
    o.Logf = req.logf;
    netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
    if (r.Err) return r.Err;
    return r.RestartRecommended;
  }
  base::Result<uint32_t> InstalledRelease() override { return netfx::DetectRelease(netfx::ReadReleaseOS); }

 private:
  std::shared_ptr<host::FileSystem> fs_;
  base::Clock& clock_;
};

}  // namespace

std::unique_ptr<setup::NetFxSteps> SystemNetFxSteps(std::shared_ptr<host::FileSystem> fs,
                                                    base::Clock& clock) {
  return std::make_unique<systemNetFx>(std::move(fs), clock);
}

}  // namespace setup
