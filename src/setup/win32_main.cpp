// kestrova-setup.exe: the process entry and the one place where the production
// bindings of every seam the entry uses are wired.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "host/fs.h"
#include "installcore/progress.h"
#include "netfx/testoverride.h"
#include "setup/entry.h"
#include "setup/setuplog.h"
#include "uninstallcore/knownfolders.h"

namespace {

setup::InstanceGuard takeSingleInstance() {
  std::wstring name = base::utf8::Widen(setup::kSingleInstanceMutex);
  // Not owned, default security; the handle stays open until the process ends.
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (h == nullptr) return {false, base::LastSysError()};
  if (GetLastError() == ERROR_ALREADY_EXISTS) return {true, base::Error::success()};
  return {};
}

setup::EntryDeps productionDeps() {
  setup::EntryDeps d;
  d.disableOverrides = [] {
    uninstallcore::AllowInstallDirEnv = false;
    uninstallcore::AllowServiceNameEnv = false;
    netfx::DisableTestOverride();
  };
  d.takeSingleInstance = takeSingleInstance;
  d.errOut = base::Stderr();
  d.setupFileLog = [](base::Logger& log) {
    setup::setupFileLog(log, *host::NativeFileSystem(), uninstallcore::KnownProgramFiles);
  };
  d.logSystemToolsDir = [](const base::LogFunc& log) { uninstallcore::LogSystemToolsDir(log); };
  d.runDemoDriver = [](installcore::ProgressController& pc) { installcore::RunDemoDriver(pc, base::SystemClock()); };
  d.startTask = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  d.uiMainLoop = [] {
    for (;;) Sleep(INFINITE);
  };
  d.exit = [](int code) { base::Exit(code); };
  // Not in this build yet, so the entry reports them as unavailable: the floor-gate
  // verdict (checkFloorGate), the window (runWindow), the uninstall sequence
  // (runUninstall), the install pipeline (runInstall) and its failure message box
  // (showInstallFailure).
  return d;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Texts leave the program byte for byte: no CR added before line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::utf8::Narrow(argv[i]));
  base::flag::FlagSet& flags = base::flag::CommandLine();
  flags.SetName(argc > 0 ? base::winpath::Base(base::utf8::Narrow(argv[0])) : "kestrova-setup.exe");

  setup::Main(args, flags, base::ProcessLog(), productionDeps());
}
