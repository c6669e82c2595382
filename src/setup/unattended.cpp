// Unattended runs: boxes logged instead of shown, the launch skipped without a user,
// and the deployment exit codes.
#include "setup/unattended.h"

#include <optional>

#include "base/fmt.h"
#include "instmsg/messages.h"

namespace setup {

// Two wrappers stand in front of the caller's UserFacing and LaunchSteps, pass on what needs no
// user and note in an InstallReport what was withheld. They keep references to the wrapped object
// and to the report, so both must outlive them. Apart from that, two switches without state turn a
// failure's kind into an exit code and an exit code into log text.
int UnattendedExitCode(instmsg::Kind failure) {
  switch (failure) {
    case instmsg::Kind::Busy:
    case instmsg::Kind::NetFxBusy:
      return kExitBusy;
    case instmsg::Kind::Downgrade:
      return kExitNewerInstalled;
    // A kind without a case of its own ends here as 1603. Neither 0 nor 3010 can come out of this
    // switch, so a successful run's code is chosen elsewhere.
    default:
      return kExitFailed;
  }
}

std::string UnattendedMeaning(int code) {
  switch (code) {
    case 0:
      return "success";
    case kExitRestartRecommended:
      return "success, a restart is recommended";
    case kExitBusy:
      return "another install is running; try again later";
    case kExitNewerInstalled:
      return "a newer version is installed; nothing was changed";
    case kExitFailed:
      return "failed";
    default:
      return "";
  }
}

namespace {

class unattendedUser final : public UserFacing {
 public:
  unattendedUser(UserFacing& inner, InstallReport& report) : inner_(inner), report_(report) {}

  void ShowMessageBox(const std::string& caption, const std::string& body, bool isError) override {
    // The pipeline shows bodies only, so the kind is found again by its body.
    std::optional<instmsg::Kind> kind;
    // Kinds 0 to 15 are tried by exact text, and the last match wins. A kind numbered 16 would not
    // be found: it would be logged as -1 and set no flag in the report.
    for (int k = 0; k <= 15; ++k) {
      if (instmsg::Body(static_cast<instmsg::Kind>(k)) == body) kind = static_cast<instmsg::Kind>(k);
    }
    // An empty optional equals no kind, so an unrecognised body leaves both flags as they were.
    if (kind == instmsg::Kind::NetFxRestart) report_.restartRecommended = true;
    if (kind == instmsg::Kind::LaunchFailed) report_.launchFailed = true;
    // Without a kind, or with an empty English text, the line carries the body as it was passed
    // in.
    std::string english = kind ? instmsg::Text(*kind).English : "";
    inner_.Log(base::Sprintf("[install] unattended: message not shown (kind %d): %s",
                             kind ? static_cast<int>(*kind) : -1, english.empty() ? body : english));
  }
  void Log(const std::string& line) override { inner_.Log(line); }
  base::Clock& Clock() override { return inner_.Clock(); }

 private:
  UserFacing& inner_;
  InstallReport& report_;
};

class unattendedLaunch final : public LaunchSteps {
 public:
  unattendedLaunch(LaunchSteps& inner, std::function<bool()> signedIn, InstallReport& report,
                   base::LogFunc log)
      : inner_(inner), signedIn_(std::move(signedIn)), report_(report), log_(std::move(log)) {}

  void NGenInstallApp(const std::string& installDir) override { inner_.NGenInstallApp(installDir); }
  // With nobody signed in this is false without asking inner_, which steers a caller that heeds it
  // to LaunchDeElevated, where the skip is recorded. LaunchViaShell makes no such check.
  bool ShellLaunchPreferred() override { return someone() && inner_.ShellLaunchPreferred(); }
  base::Error LaunchViaShell(const std::string& app) override { return inner_.LaunchViaShell(app); }
  base::Error LaunchDeElevated(const std::string& app) override {
    if (!someone()) {
      log_(
          "[install] unattended: nobody is signed in -- not starting Kestrova (it starts at the next "
          "sign-in)");
      report_.launchSkipped = true;
      // Success, so that the skip does not count as a failed launch; launchSkipped alone tells the
      // two apart.
      return base::Error::success();
    }
    return inner_.LaunchDeElevated(app);
  }

 private:
  bool someone() {
    // The first answer is kept, so a sign-in between two launch steps cannot make them disagree.
    if (!asked_) {
      // An empty signedIn_ counts as somebody being signed in.
      signedInAnswer_ = !signedIn_ || signedIn_();
      asked_ = true;
    }
    return signedInAnswer_;
  }

  LaunchSteps& inner_;
  std::function<bool()> signedIn_;
  InstallReport& report_;
  base::LogFunc log_;
  bool asked_ = false;
  bool signedInAnswer_ = true;
};

}  // namespace

std::unique_ptr<UserFacing> UnattendedUser(UserFacing& inner, InstallReport& report) {
  return std::make_unique<unattendedUser>(inner, report);
}

// signedIn is only stored here; it is called at the first launch step that needs the answer.
std::unique_ptr<LaunchSteps> UnattendedLaunch(LaunchSteps& inner, std::function<bool()> signedIn,
                                              InstallReport& report, base::LogFunc log) {
  return std::make_unique<unattendedLaunch>(inner, std::move(signedIn), report, std::move(log));
}

}  // namespace setup
