// The .NET steps on Windows.
#include "base/fmt.h"
#include "netfx/release.h"
#include "setup/steps/netfx_steps.h"

namespace setup {

namespace {

class systemNetFx final : public setup::NetFxSteps {
 public:
  base::Result<bool> Ensure(const setup::NetFxRequest& req) override {
    auto rel = netfx::DetectRelease(netfx::ReadReleaseOS);
    if (rel && *rel >= netfx::kRelease48) {
      req.logf(base::Sprintf("netfx: .NET Framework 4.8 present (Release=%d)", *rel));
      return false;
    }
    return setup::NotInThisBuild("installing .NET Framework 4.8");
  }
  base::Result<uint32_t> InstalledRelease() override { return netfx::DetectRelease(netfx::ReadReleaseOS); }
};

}  // namespace

std::unique_ptr<setup::NetFxSteps> SystemNetFxSteps() { return std::make_unique<systemNetFx>(); }

}  // namespace setup
