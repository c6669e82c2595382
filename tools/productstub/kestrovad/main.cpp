// kestrovad.exe, the stand-in service program: "install", "uninstall" and "--version"
// as the only argument; without one it runs as the service.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "hooks.h"
#include "identity.h"
#include "service.h"
#include "verbs.h"

namespace {

// Picks between the service run and the one-shot verbs by the argument count, and turns each
// outcome into a process exit code. Without an argument control passes to RunAsService, whose
// service thread loads the hooks itself. With a verb the order is fixed: check the spelling, load
// the hooks, then let a hook override the result before real work begins.
constexpr int kExitUsage = 2;
constexpr int kExitBadHooks = static_cast<int>(productstub::kBadHooksExitCode);
// Within the 60 s the installer gives a verb.
constexpr std::chrono::milliseconds kStopWait{30000};

void errLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

int usage() {
  errLine("usage: kestrovad.exe install | uninstall | --version  (without arguments: run as the service)");
  return kExitUsage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace productstub;
  if (argc == 1) {
    auto code = RunAsService();
    if (code) return *code;
    // This error means the control manager did not start the process, as when someone runs it from
    // a console, so it gets the usage text and exit code 2.
    if (base::SysCode(code.error()) == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return usage();
    errLine(base::Sprintf("kestrovad: run as a service: %v", code.error()));
    return 1;
  }
  if (argc != 2) return usage();
  std::string verb = base::utf8::Narrow(argv[1]);
  if (verb != "install" && verb != "uninstall" && verb != "--version") return usage();

  // Loaded before the verbs part ways, so a malformed hooks file makes even --version fail.
  auto hooks = LoadTestHooks(SelfDir());
  if (!hooks) {
    errLine(base::Sprintf("kestrovad: %v", hooks.error()));
    return kExitBadHooks;
  }

  if (verb == "--version") {
    std::string version = hooks->versionOverride.value_or(BuiltVersion());
    std::fputs((version + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }

  std::string name = ServiceNameFromEnv();
  if (verb == "install") {
    // Tested before InstallService, so a planned failure leaves nothing registered to clean up.
    if (hooks->installExitCode) {
      errLine(base::Sprintf("kestrovad: test hook: install exits with code %d", *hooks->installExitCode));
      return *hooks->installExitCode;
    }
    if (base::Error err = InstallService(name, SelfPath())) {
      errLine(base::Sprintf("kestrovad: install: %v", err));
      return 1;
    }
    return 0;
  }
  if (hooks->uninstallExitCode) {
    errLine(base::Sprintf("kestrovad: test hook: uninstall exits with code %d", *hooks->uninstallExitCode));
    return *hooks->uninstallExitCode;
  }
  if (base::Error err = UninstallService(name, kStopWait)) {
    errLine(base::Sprintf("kestrovad: uninstall: %v", err));
    return 1;
  }
  return 0;
}
