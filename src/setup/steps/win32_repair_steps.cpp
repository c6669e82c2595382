// The repair steps over the registry's pending file-rename list and the real file system.
#include "deferdel/pending.h"
#include "deferdel/remove.h"
#include "legacy/legacy.h"
#include "securefolders/shareddirs.h"
#include "setup/steps/repair_steps.h"
#include "syspaths/knownfolders.h"
#include "upgrade/driver.h"
#include "upgrade/staledirs.h"

namespace setup {

namespace {

// Clears away what earlier runs left behind, by passing each repair step to the deferred-delete,
// upgrade, shared-folder or legacy code. The driver and the migration are built anew for each
// call, so no state passes between steps except the shared file system, clock and log. The first
// two steps write to the log their caller passes in; the others that log use the one given at
// construction.
class systemRepair final : public setup::RepairSteps {
 public:
  systemRepair(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log)
      : fs_(std::move(fs)), clock_(clock), log_(std::move(log)) {}

  base::Error PurgePendingDeletes(const std::string& installDir, const base::LogFunc& log) override {
    return deferdel::PurgeForSetup(deferdel::ReadPendingDeletes, deferdel::WritePendingDeletes, installDir,
                                   log);
  }
  base::Error RecoverInterruptedSwap(const std::string& installDir, const base::LogFunc& log) override {
    upgrade::Deps d = upgrade::ProductionDeps(fs_, clock_, log);
    // Replaces the driver's own directory lookup with the caller's path, so the recovery works on
    // exactly that tree. The path is captured by value because the function is moved into the
    // driver.
    d.installDir = [installDir] { return base::Result<std::string>(installDir); };
    return upgrade::Driver(std::move(d)).RecoverInterruptedUpgrade();
  }
  base::Error RemoveOrRotate(const std::string& dir) override {
    // The reboot-delete callback captures this local copy, so it does not depend on this object
    // through a captured this pointer.
    base::LogFunc log = log_;
    return upgrade::RemoveOrRotate(
        *fs_, clock_, dir,
        [log](const std::string& p) { return deferdel::ScheduleTreeDeleteOnReboot(p, log); }, log_);
  }
  void RemoveRotatedSlots(const std::string& dir) override { upgrade::RemoveRotatedSlots(*fs_, dir, log_); }
  base::Error SecureSharedStateDir() override {
    auto programData = syspaths::KnownProgramData();
    // Without the ProgramData path there is nothing to build the state folder's path from, so the
    // lookup's error becomes the step's error.
    if (!programData) return programData.error();
    return securefolders::EnsureSharedStateDir(*programData + "\\Kestrova\\state");
  }
  base::Error RemoveLegacy(progress::ProgressController& pc) override {
    return legacy::Migration(legacy::ProductionDeps(fs_, clock_, log_)).RemoveLegacy(pc);
  }

 private:
  std::shared_ptr<host::FileSystem> fs_;
  base::Clock& clock_;
  base::LogFunc log_;
};

}  // namespace

std::unique_ptr<setup::RepairSteps> SystemRepairSteps(std::shared_ptr<host::FileSystem> fs,
                                                      base::Clock& clock, base::LogFunc log) {
  return std::make_unique<systemRepair>(std::move(fs), clock, std::move(log));
}

}  // namespace setup
