// kestrova-setup.exe: the process entry; the production bindings live in
// setup/production.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/contain.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/win32_sysdll.h"
#include "base/winpath.h"
#include "setup/entry.h"
#include "setup/production/production.h"

int wmain(int argc, wchar_t** argv) {
  // Before anything can load a DLL: only the system directory is searched, never the
  // folder Setup was started from (the program imports KnownDLLs only; everything
  // else is loaded by full path, see base/win32_sysdll.h).
  base::win::RestrictDllSearch();
  // The system DLLs the tasks load later, and the window system, are brought up here,
  // on the one thread there is: a DLL loaded by one task while another brings up the
  // window system can deadlock the loader (seen under Wine: the install stopped for good
  // at the legacy removal's msi.dll while the window registered its class). Later loads
  // then only take another reference. A DLL a system lacks is simply not there.
  for (const wchar_t* dll :
       {L"msi.dll", L"winhttp.dll", L"crypt32.dll", L"bcrypt.dll", L"rstrtmgr.dll", L"fwpuclnt.dll",
        L"wtsapi32.dll", L"dwrite.dll", L"dwmapi.dll", L"shcore.dll", L"winmm.dll"})
    base::win::LoadSystemDll(dll);
  if (HDC screen = GetDC(nullptr)) ReleaseDC(nullptr, screen);
  // Texts leave the program byte for byte: no CR added before line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::utf8::Narrow(argv[i]));
  base::flag::FlagSet& flags = base::flag::CommandLine();
  flags.SetName(argc > 0 ? base::winpath::Base(base::utf8::Narrow(argv[0])) : "kestrova-setup.exe");

  try {
    setup::Main(args, flags, base::ProcessLog(), setup::ProductionDeps());
  } catch (...) {
    // The entry's own steps before a mode's tasks (which contain their own failures).
    base::ProcessLog().Print(base::CurrentException("setup").message());
    base::Exit(1);
  }
}
