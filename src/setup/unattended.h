// Unattended runs: what Setup does when nobody is at the screen (-silent, or no
// interactive desktop, as under a deployment tool running it as SYSTEM in session 0).
// No window and no message box (a box there would block for ever), no app launch when
// nobody is signed in, and exit codes that deployment tools act on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "instmsg/kinds.h"
#include "setup/pipeline/steps.h"

namespace setup {

// The exit codes of an unattended run, as Windows Installer gives them, which every
// deployment tool knows: 0 success, 3010 success with a restart recommended, 1618
// another install is running (try again later), 1638 a newer version is installed,
// 1603 any other failure.
inline constexpr int kExitRestartRecommended = 3010;
inline constexpr int kExitBusy = 1618;
inline constexpr int kExitNewerInstalled = 1638;
inline constexpr int kExitFailed = 1603;

// What an unattended install reports besides its error.
struct InstallReport {
  bool restartRecommended = false;  // the notice of kind 5 was due
  bool launchFailed = false;        // the notice of kind 10 was due
  bool launchSkipped = false;       // nobody signed in: the app was not started
};

// The exit code of an unattended install that failed with an error of this kind.
int UnattendedExitCode(instmsg::Kind failure);

// What an unattended exit code means, for the setup log ("" for other codes).
std::string UnattendedMeaning(int code);

// The user-facing steps of an unattended install: every message box is logged (its
// English text) and recorded in report instead of shown; log lines and the clock are
// inner's.
std::unique_ptr<UserFacing> UnattendedUser(UserFacing& inner, InstallReport& report);

// The launch steps of an unattended install: when signedIn says nobody is signed in
// (asked once), the app is not started, which is logged and recorded in report;
// otherwise inner launches as usual.
std::unique_ptr<LaunchSteps> UnattendedLaunch(LaunchSteps& inner, std::function<bool()> signedIn,
                                              InstallReport& report, base::LogFunc log);

}  // namespace setup
