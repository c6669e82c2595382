// The shell-entry steps on Windows.
#include "securefolders/shareddirs.h"
#include "setup/steps/shell_entry_steps.h"
#include "syspaths/knownfolders.h"

namespace setup {

namespace {

class systemShellEntries final : public setup::ShellEntrySteps {
 public:
  base::Error WriteARPEntry(const std::string&) override {
    return setup::NotInThisBuild("the uninstall entry");
  }
  base::Error WriteStartMenuShortcut(const std::string&) override {
    return setup::NotInThisBuild("the start-menu shortcut");
  }
  base::Error WriteDesktopShortcut(const std::string&) override {
    return setup::NotInThisBuild("the desktop shortcut");
  }
  base::Error EnsureSharedLogsDir() override {
    auto data = syspaths::KnownProgramData();
    if (!data) return data.error();
    return securefolders::EnsureSharedLogsDir(*data + "\\Kestrova\\logs");
  }
};

}  // namespace

std::unique_ptr<setup::ShellEntrySteps> SystemShellEntrySteps() {
  return std::make_unique<systemShellEntries>();
}

}  // namespace setup
