// uninstall.exe of the demo product: Setup's uninstall mode without a payload. The
// uninstall entry runs it as "<install>\uninstall.exe" (UninstallString) and with
// --quiet (QuietUninstallString); both arrive here and run the same sequence as
// `kestrova-setup.exe -uninstall`, with the same log, mutex and exit codes. Any other
// flag Setup knows is taken as Setup takes it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/contain.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "host/fs.h"
#include "netfx/testoverride.h"
#include "securefolders/securedir.h"
#include "setup/entry.h"
#include "setup/setuplog.h"
#include "syspaths/installdir.h"
#include "syspaths/knownfolders.h"
#include "uninstall/uninstall.h"

namespace {

setup::InstanceGuard takeSingleInstance() {
  std::wstring name = base::utf8::Widen(setup::kSingleInstanceMutex);
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (h == nullptr) return {false, base::LastSysError()};
  if (GetLastError() == ERROR_ALREADY_EXISTS) return {true, base::Error::success()};
  return {};
}

setup::EntryDeps uninstallDeps() {
  setup::EntryDeps d;
  d.disableOverrides = [] {
    syspaths::AllowInstallDirEnv = false;
    syspaths::AllowServiceNameEnv = false;
    netfx::DisableTestOverride();
  };
  d.takeSingleInstance = takeSingleInstance;
  d.errOut = base::Stderr();
  d.setupFileLog = [](base::Logger& log) {
    setup::SetupFileLog(log, *host::NativeFileSystem(), syspaths::KnownProgramFiles,
                        securefolders::MkdirAdminWindows);
  };
  d.logSystemToolsDir = [](const base::LogFunc& log) { syspaths::LogSystemToolsDir(log); };
  d.runUninstall = [] {
    return uninstall::Run(uninstall::ProductionRunDeps(host::NativeFileSystem(), base::SystemClock(),
                                                       base::LogTo(base::ProcessLog())));
  };
  d.exit = [](int code) { base::Exit(code); };
  return d;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  // The uninstall is this program's only mode: it comes first, so a later flag (--quiet)
  // is read as Setup reads it.
  std::vector<std::string> args{"-uninstall"};
  for (int i = 1; i < argc; ++i) args.push_back(base::utf8::Narrow(argv[i]));
  base::flag::FlagSet& flags = base::flag::CommandLine();
  flags.SetName(argc > 0 ? base::winpath::Base(base::utf8::Narrow(argv[0])) : "uninstall.exe");

  try {
    setup::Main(args, flags, base::ProcessLog(), uninstallDeps());
  } catch (...) {
    base::ProcessLog().Print(base::CurrentException("uninstall").message());
    base::Exit(1);
  }
}
