// The shell-entry steps on Windows: the uninstall entry, the two shortcuts and the
// shared logs folder.
#include "setup/steps/shell_entry_steps.h"
#include "shellentry/shellentry.h"

namespace setup {

namespace {

// Puts the install's visible entries in place: the uninstall entry, the start-menu and desktop
// shortcuts, and the shared logs folder. Each step is a plain call on one shellentry::Shell, whose
// error is returned as it is, so whether a failed entry stops the install is left to the caller.
class systemShellEntries final : public setup::ShellEntrySteps {
 public:
  // The file system and the log move straight into the shell's dependencies, which is why this
  // class has no fields of its own for them.
  systemShellEntries(std::shared_ptr<host::FileSystem> fs, base::LogFunc log)
      : shell_(shellentry::ProductionDeps(std::move(fs), std::move(log))) {}
  base::Error WriteARPEntry(const std::string& installDir) override {
    return shell_.WriteARPEntry(installDir);
  }
  base::Error WriteStartMenuShortcut(const std::string& installDir) override {
    return shell_.WriteStartMenuShortcut(installDir);
  }
  base::Error WriteDesktopShortcut(const std::string& installDir) override {
    return shell_.WriteDesktopShortcut(installDir);
  }
  base::Error EnsureSharedLogsDir() override { return shell_.EnsureSharedLogsDir(); }

 private:
  shellentry::Shell shell_;
};

}  // namespace

std::unique_ptr<setup::ShellEntrySteps> SystemShellEntrySteps(std::shared_ptr<host::FileSystem> fs,
                                                              base::LogFunc log) {
  return std::make_unique<systemShellEntries>(std::move(fs), std::move(log));
}

}  // namespace setup
