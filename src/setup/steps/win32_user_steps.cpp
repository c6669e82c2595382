// The user-facing steps on Windows.
#include <utility>

#include "instmsg/messagebox.h"
#include "setup/steps/user_steps.h"

namespace setup {

namespace {

// Serves a setup step's user-facing calls: a message box goes to instmsg along with the log
// function, and a log line goes straight to that function. The clock is held by reference, so it
// must outlive the object.
class systemUser final : public setup::UserFacing {
 public:
  systemUser(base::Clock& clock, base::LogFunc log) : clock_(clock), log_(std::move(log)) {}
  void ShowMessageBox(const std::string& caption, const std::string& body, bool isError) override {
    instmsg::ShowMessageBox(caption, body, isError, log_);
  }
  void Log(const std::string& line) override { log_(line); }
  base::Clock& Clock() override { return clock_; }

 private:
  base::Clock& clock_;
  base::LogFunc log_;
};

}  // namespace

std::unique_ptr<setup::UserFacing> SystemUserFacing(base::Clock& clock, base::LogFunc log) {
  return std::make_unique<systemUser>(clock, std::move(log));
}

}  // namespace setup
