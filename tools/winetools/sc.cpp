// A stand-in for Windows' sc.exe in Wine test prefixes (never part of the product).
// Wine's own sc.exe prints nothing for queryex and qfailure and its service control
// manager stores no failure actions; this one speaks Windows' output formats and exit
// codes over the services API for the commands the installer uses:
//
//   sc query|queryex|start|stop|qfailure|qfailureflag NAME
//   sc failure NAME [reset= SECONDS actions= TYPE/MS[/TYPE/MS...]] [reboot= TEXT] [command= LINE]
//   sc failureflag NAME 0|1
//
// Failure actions and the failure flag go through ChangeServiceConfig2W as on Windows
// and, because Wine keeps neither, also into values of the service's own registry key
// (Standin*), which disappear with the service as Windows' own settings do. qfailure
// reads the services API first and that record only when Wine answers
// ERROR_INVALID_LEVEL.
//
// Wine also keeps reporting RUNNING for a service whose process has died; Windows'
// control manager notices the end and records STOPPED with exit code 1067. The stand-in
// shows such a service the way Windows would.
//
// For the tests of a hung control manager: while the file %SystemRoot%\kv-standin-sc-hang-stop
// exists, "sc stop" sends nothing and never returns.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "console.h"

namespace {

using base::Sprintf;
using base::utf8::Narrow;
using base::win::UniqueHandle;
using base::win::UniqueHkey;
using base::win::UniqueScHandle;
using winetools::Lower;
using winetools::Out;

// Combined into the access mask in openServiceKey, so the code that writes the record and the code
// that reads it back ask for the same 64-bit registry view.
constexpr DWORD kServiceRegistryAccess = KEY_WOW64_64KEY;
// These five names are the only link between writers and readers: failure and failureflag store
// under them, qfailure and qfailureflag look them up. Renaming one makes settings already stored
// in a prefix read back as empty or 0.
constexpr const wchar_t* kResetValue = L"StandinResetPeriod";
constexpr const wchar_t* kActionsValue = L"StandinFailureActions";
constexpr const wchar_t* kRebootValue = L"StandinRebootMessage";
constexpr const wchar_t* kCommandValue = L"StandinFailureCommand";
constexpr const wchar_t* kFlagValue = L"StandinFailureFlag";

// "[SC] <what> FAILED <code>:" with the system's text, as sc prints every failure; the
// code is also the exit code.
int fail(const std::string& what, DWORD code) {
  Out(Sprintf("[SC] %s FAILED %d:\r\n\r\n%s\r\n\r\n", what, code, winetools::SysText(code)));
  return static_cast<int>(code);
}

// Prints the reason above the command summary and returns ERROR_INVALID_PARAMETER (87), which the
// callers pass on as the exit code.
int usage(const std::string& why) {
  Out(Sprintf(
      "sc (stand-in): %s\r\n"
      "Usage: sc query|queryex|start|stop|delete|qfailure|qfailureflag NAME\r\n"
      "       sc failure NAME [reset= SECONDS actions= TYPE/MS/...] [reboot= TEXT] [command= LINE]\r\n"
      "       sc failureflag NAME 0|1\r\n",
      why));
  return ERROR_INVALID_PARAMETER;
}

// The two handles a command needs. Members are destroyed in reverse order, so svc goes before the
// scm it was opened from.
struct Service {
  UniqueScHandle scm;
  UniqueScHandle svc;
};

// Opens the service; on failure prints "[SC] <prefix> FAILED" and sets exitCode.
bool open(const std::wstring& name, DWORD access, const std::string& prefix, Service& s, int& exitCode) {
  // SC_MANAGER_CONNECT is enough to open an existing service. A failure here is reported under
  // OpenSCManager, not under the caller's prefix.
  s.scm.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!s.scm) {
    exitCode = fail("OpenSCManager", GetLastError());
    return false;
  }
  // The caller passes only the rights its command needs; a right missing here shows up later as
  // access denied in the call that uses it.
  s.svc.reset(OpenServiceW(s.scm.get(), name.c_str(), access));
  if (!s.svc) {
    exitCode = fail(prefix, GetLastError());
    return false;
  }
  return true;
}

// Tells an ended process from one that merely can't be opened. OpenProcess answers
// ERROR_INVALID_PARAMETER for a number no process has; another error, such as access denied, means
// the process may well exist, so it counts as alive.
bool processGone(DWORD pid) {
  UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  // A process object outlives its process while someone holds a handle to it, so a successful open
  // proves nothing. It is signalled once the process has ended, and the zero timeout asks without
  // waiting.
  return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

// Whether Wine still shows a service as alive whose process has ended.
bool diedUnnoticed(const SERVICE_STATUS_PROCESS& st) {
  // The test for process 0 must come before processGone: OpenProcess refuses 0 with
  // ERROR_INVALID_PARAMETER, which would make a service without a process number look dead.
  return st.dwCurrentState != SERVICE_STOPPED && st.dwProcessId != 0 && processGone(st.dwProcessId);
}

// The status as Windows' control manager would report it.
bool readStatus(SC_HANDLE svc, SERVICE_STATUS_PROCESS& st) {
  DWORD needed = 0;
  // On false the last error is still that of the query, and the callers report it through
  // GetLastError.
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
    return false;
  }
  if (diedUnnoticed(st)) {
    // Only the caller's copy is rewritten; Wine's own state stays as it was. ERROR_PROCESS_ABORTED
    // is 1067, and the process number becomes 0 as for a stopped service.
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwControlsAccepted = 0;
    st.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    st.dwServiceSpecificExitCode = 0;
    st.dwCheckPoint = 0;
    st.dwWaitHint = 0;
    st.dwProcessId = 0;
  }
  return true;
}

// Makes Wine let go of a service whose process has ended, so that it can start again.
void settleDeadService(SC_HANDLE svc) {
  SERVICE_STATUS ignored{};
  // The result is ignored on purpose: the service has no process left to answer, and the loop
  // below looks at the state instead.
  ControlService(svc, SERVICE_CONTROL_STOP, &ignored);
  // At most 100 rounds of 50 ms, about 5 seconds. Running out of rounds and a failed query both
  // end silently, so a caller can't take the return as proof that the service is stopped.
  for (int i = 0; i < 100; ++i) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                              &needed) ||
        st.dwCurrentState == SERVICE_STOPPED) {
      return;
    }
    Sleep(50);
  }
}

// The interactive bit is masked off for the switch and added back as a suffix. Type 0x110, for
// example, matches SERVICE_WIN32_OWN_PROCESS (0x10) and gives "WIN32_OWN_PROCESS (interactive)".
std::string typeText(DWORD type) {
  std::string text;
  switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_KERNEL_DRIVER:
      text = "KERNEL_DRIVER";
      break;
    case SERVICE_FILE_SYSTEM_DRIVER:
      text = "FILE_SYSTEM_DRIVER";
      break;
    case SERVICE_WIN32_OWN_PROCESS:
      text = "WIN32_OWN_PROCESS";
      break;
    case SERVICE_WIN32_SHARE_PROCESS:
      text = "WIN32_SHARE_PROCESS";
      break;
    default:
      text = "WIN32";
      break;
  }
  if (type & SERVICE_INTERACTIVE_PROCESS) text += " (interactive)";
  return text;
}

const char* stateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

// The status block of sc query (withProcess: sc queryex and sc start, which add the
// process number and the flags).
std::string statusBlock(const std::string& name, const SERVICE_STATUS_PROCESS& st, bool withProcess) {
  // The column padding and the blanks before each line end belong to the imitated format; tidying
  // them changes what a reader of the output sees.
  std::string out = Sprintf("\r\nSERVICE_NAME: %s \r\n", name);
  // The type is printed in hex without a prefix, the state below in decimal: a running own-process
  // service gives "10  WIN32_OWN_PROCESS" and "4  RUNNING".
  out += Sprintf("        TYPE               : %x  %s  \r\n", st.dwServiceType, typeText(st.dwServiceType));
  out += Sprintf("        STATE              : %d  %s \r\n", st.dwCurrentState, stateText(st.dwCurrentState));
  // A stopped service accepts no controls, so the line in parentheses is left out for it.
  if (st.dwCurrentState != SERVICE_STOPPED) {
    DWORD c = st.dwControlsAccepted;
    out += Sprintf("                                (%s, %s, %s)\r\n",
                   (c & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
                   (c & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
                   (c & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  }
  out += Sprintf("        WIN32_EXIT_CODE    : %d  (0x%x)\r\n", st.dwWin32ExitCode, st.dwWin32ExitCode);
  out += Sprintf("        SERVICE_EXIT_CODE  : %d  (0x%x)\r\n", st.dwServiceSpecificExitCode,
                 st.dwServiceSpecificExitCode);
  out += Sprintf("        CHECKPOINT         : 0x%x\r\n", st.dwCheckPoint);
  out += Sprintf("        WAIT_HINT          : 0x%x\r\n", st.dwWaitHint);
  if (withProcess) {
    out += Sprintf("        PID                : %d\r\n", st.dwProcessId);
    out += "        FLAGS              : \r\n";
  }
  return out;
}

// query and queryex differ only in ex, which adds the process number and flags. Both go through
// readStatus, so a service whose process died is printed as STOPPED with exit code 1067.
int query(const std::wstring& name, bool ex) {
  Service s;
  int code = 0;
  if (!open(name, SERVICE_QUERY_STATUS, "EnumQueryServicesStatus:OpenService", s, code)) return code;
  SERVICE_STATUS_PROCESS st{};
  if (!readStatus(s.svc.get(), st)) return fail("QueryServiceStatusEx", GetLastError());
  Out(statusBlock(Narrow(name), st, ex));
  return 0;
}

int start(const std::wstring& name) {
  Service s;
  int code = 0;
  // SERVICE_STOP is requested although this command starts a service, because settleDeadService
  // sends a stop control through the same handle.
  if (!open(name, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS, "StartService: OpenService", s,
            code)) {
    return code;
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  // This asks the API directly and not through readStatus, which would already have turned a dead
  // service into a stopped one with process 0; diedUnnoticed would then be false and the service
  // would never be settled. A failed query is not an error here: StartServiceW gets its try
  // anyway.
  if (QueryServiceStatusEx(s.svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                           &needed) &&
      diedUnnoticed(st)) {
    settleDeadService(s.svc.get());
  }
  if (!StartServiceW(s.svc.get(), 0, nullptr)) return fail("StartService", GetLastError());
  // Shows the state right after the start request without waiting for RUNNING, so START_PENDING is
  // a normal answer. The exit code is 0 whatever state is printed.
  if (!readStatus(s.svc.get(), st)) return fail("QueryServiceStatusEx", GetLastError());
  Out(statusBlock(Narrow(name), st, true));
  return 0;
}

// The marker file that makes every "sc stop" hang.
bool stopHangs() {
  wchar_t dir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  // On success n is the length without the terminator; for a buffer that is too small it is the
  // size needed. In either failing case the marker counts as absent and the stop goes ahead.
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring marker = std::wstring(dir, n) + L"\\kv-standin-sc-hang-stop";
  // Only existence counts: the content is not read, and a directory of that name works as well.
  return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int stop(const std::wstring& name) {
  // Tested before a handle is opened or the name is looked at, so the hang also happens for a
  // service that does not exist.
  if (stopHangs()) {
    for (;;) Sleep(INFINITE);
  }
  Service s;
  int code = 0;
  if (!open(name, SERVICE_STOP | SERVICE_QUERY_STATUS, "OpenService", s, code)) return code;
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  // A direct query, as in start, since readStatus would hide the very case looked for here.
  if (QueryServiceStatusEx(s.svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                           &needed) &&
      diedUnnoticed(st)) {
    // Windows would already show it stopped: a stop request finds nothing to stop.
    settleDeadService(s.svc.get());
    // Exit code 1062, even though settleDeadService has just sent a stop on Wine's behalf.
    return fail("ControlService", ERROR_SERVICE_NOT_ACTIVE);
  }
  SERVICE_STATUS ss{};
  // Returns as soon as the control is accepted. The printed state is the one ControlService handed
  // back, which may still be STOP_PENDING; a caller that needs the service down has to query
  // again.
  if (!ControlService(s.svc.get(), SERVICE_CONTROL_STOP, &ss)) return fail("ControlService", GetLastError());
  // ControlService fills the older SERVICE_STATUS, while statusBlock takes the larger record. The
  // process number and flags stay 0 and are not printed, because withProcess is false.
  SERVICE_STATUS_PROCESS shown{};
  shown.dwServiceType = ss.dwServiceType;
  shown.dwCurrentState = ss.dwCurrentState;
  shown.dwControlsAccepted = ss.dwControlsAccepted;
  shown.dwWin32ExitCode = ss.dwWin32ExitCode;
  shown.dwServiceSpecificExitCode = ss.dwServiceSpecificExitCode;
  shown.dwCheckPoint = ss.dwCheckPoint;
  shown.dwWaitHint = ss.dwWaitHint;
  Out(statusBlock(Narrow(name), shown, false));
  return 0;
}

// `sc delete NAME`: Windows' lines; a running service is only marked for deletion.
int deleteService(const std::wstring& name) {
  Service s;
  int code = 0;
  if (!open(name, DELETE, "OpenService", s, code)) return code;
  if (!DeleteService(s.svc.get())) return fail("DeleteService", GetLastError());
  Out("[SC] DeleteService SUCCESS\r\n");
  return 0;
}

// --- failure actions ----------------------------------------------------------------

struct Actions {
  bool set = false;  // actions= given
  // Meaningful only when set is true; failure insists that reset= and actions= come together.
  DWORD reset = 0;
  std::vector<SC_ACTION> list;
  // Not given and given as empty are different requests: the first leaves the stored text alone,
  // the second clears it.
  std::optional<std::wstring> reboot, command;
};

// Accepts plain decimal digits up to 4294967295 and leaves out untouched when it returns false.
bool parseNumber(const std::wstring& s, DWORD& out) {
  // Ten digits are enough for the largest DWORD and keep v below 10^10, so the 64-bit sum can't
  // overflow. "4294967296" passes this test and is turned down by the range check below.
  if (s.empty() || s.size() > 10) return false;
  unsigned long long v = 0;
  for (wchar_t c : s) {
    if (c < L'0' || c > L'9') return false;
    v = v * 10 + static_cast<unsigned>(c - L'0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(v);
  return true;
}

// "restart/5000/run/1000/reboot/0" (an empty text: no actions).
bool parseActions(const std::wstring& text, std::vector<SC_ACTION>& out) {
  out.clear();
  // Needed before the split, which would turn an empty text into one empty part and fail the pair
  // check.
  if (text.empty()) return true;
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find(L'/', start);
    // Empty parts are kept. "restart/5000/" therefore gives three parts and is rejected as an
    // incomplete pair.
    parts.push_back(text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
    if (slash == std::wstring::npos) break;
    start = slash + 1;
  }
  if (parts.size() % 2 != 0) return false;
  for (size_t i = 0; i < parts.size(); i += 2) {
    SC_ACTION a{};
    std::wstring type = Lower(parts[i]);
    if (type == L"restart") {
      a.Type = SC_ACTION_RESTART;
    } else if (type == L"run") {
      a.Type = SC_ACTION_RUN_COMMAND;
    } else if (type == L"reboot") {
      a.Type = SC_ACTION_REBOOT;
    } else if (type.empty()) {
      // An empty type means no action, so "/0" is one SC_ACTION_NONE with delay 0. actionsText
      // writes that action the same way.
      a.Type = SC_ACTION_NONE;
    } else {
      return false;
    }
    if (!parseNumber(parts[i + 1], a.Delay)) return false;
    // Pairs are added as they are parsed, so after a false return out may hold the ones before the
    // bad pair.
    out.push_back(a);
  }
  return true;
}

// The inverse of parseActions, used for the registry record. A restart after 5000 ms followed by
// no action becomes "restart/5000//0", which splits back into "restart", "5000", "" and "0". A new
// action type has to be added to both functions.
std::wstring actionsText(const std::vector<SC_ACTION>& list) {
  std::wstring out;
  for (const SC_ACTION& a : list) {
    if (!out.empty()) out += L"/";
    switch (a.Type) {
      case SC_ACTION_RESTART:
        out += L"restart";
        break;
      case SC_ACTION_RUN_COMMAND:
        out += L"run";
        break;
      case SC_ACTION_REBOOT:
        out += L"reboot";
        break;
      default:
        break;
    }
    out += L"/" + std::to_wstring(a.Delay);
  }
  return out;
}

// Opens the service's existing key and never creates one. Registry calls return their error
// instead of setting the last error, so rc carries it out for the caller to report when the key is
// empty.
UniqueHkey openServiceKey(const std::wstring& name, REGSAM access, LSTATUS& rc) {
  UniqueHkey key;
  rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), 0,
                     access | kServiceRegistryAccess, key.put());
  return key;
}

LSTATUS setString(HKEY key, const wchar_t* value, const std::wstring& text) {
  // The size is in bytes and includes the terminator, so an empty text is stored as 2 bytes.
  return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS setDword(HKEY key, const wchar_t* value, DWORD v) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Returns an empty text for a missing value, a value of another type or a failed read; callers
// can't tell these from a stored empty text.
std::wstring getString(HKEY key, const wchar_t* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return L"";
  // One character more than the stored size, because registry strings need not end in a
  // terminator. "restart/5000" is stored in 26 bytes, gets a buffer of 14 characters and is cut to
  // 12 by the resize below.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS) {
    return L"";
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

// Gives 0 for a missing value, another type or a failed read, so a service without a record shows
// a reset period of 0 and the flag FALSE.
DWORD getDword(HKEY key, const wchar_t* value) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return 0;
  }
  return v;
}

int failure(const std::wstring& name, int argc, wchar_t** argv) {
  Actions a;
  bool resetGiven = false;
  // Options start after the program, command and service name, and each takes the following
  // argument as its value. The blank after "reset=" is thus required: "reset=60" in one piece is
  // not recognised. A repeated option overrides the earlier one.
  for (int i = 3; i < argc; i += 2) {
    std::wstring opt = Lower(argv[i]);
    if (i + 1 >= argc) return usage(Sprintf("%s needs a value", Narrow(argv[i])));
    std::wstring value = argv[i + 1];
    if (opt == L"reset=") {
      if (!parseNumber(value, a.reset)) return usage("reset= takes a number of seconds");
      resetGiven = true;
    } else if (opt == L"actions=") {
      if (!parseActions(value, a.list)) return usage("actions= takes TYPE/MS pairs (restart, run, reboot)");
      a.set = true;
    } else if (opt == L"reboot=") {
      a.reboot = value;
    } else if (opt == L"command=") {
      a.command = value;
    } else {
      return usage(Sprintf("unknown option %s", Narrow(argv[i])));
    }
  }
  // Checked before the service is opened, so a bad command line changes nothing. reboot= or
  // command= may still be given without these two.
  if (a.set != resetGiven) return usage("reset= and actions= go together");

  Service s;
  int code = 0;
  // SERVICE_START is needed on top of the configuration right because Windows demands it for
  // setting a restart action.
  if (!open(name, SERVICE_CHANGE_CONFIG | SERVICE_START, "OpenService", s, code)) return code;
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = a.reset;
  // A null pointer tells the API to keep the present text, an empty string to delete it. data() is
  // used because the structure wants a writable pointer.
  fa.lpRebootMsg = a.reboot ? a.reboot->data() : nullptr;
  fa.lpCommand = a.command ? a.command->data() : nullptr;
  SC_ACTION none{};
  if (a.set) {
    fa.cActions = static_cast<DWORD>(a.list.size());
    // A null lpsaActions means "leave the actions as they are", so an empty actions= must pass
    // some valid pointer together with a count of 0 to delete them. none serves only as that
    // pointer.
    fa.lpsaActions = a.list.empty() ? &none : a.list.data();
  }
  if (!ChangeServiceConfig2W(s.svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return fail("ChangeServiceConfig2", GetLastError());
  }
  // The registry record follows only after the API has accepted the change. Options that were not
  // given leave their values alone, and the first failed write skips the later ones without
  // undoing the earlier.
  LSTATUS rc = ERROR_SUCCESS;
  UniqueHkey key = openServiceKey(name, KEY_SET_VALUE, rc);
  if (!key) return fail("ChangeServiceConfig2", static_cast<DWORD>(rc));
  if (a.set) {
    rc = setDword(key.get(), kResetValue, a.reset);
    if (rc == ERROR_SUCCESS) rc = setString(key.get(), kActionsValue, actionsText(a.list));
  }
  if (rc == ERROR_SUCCESS && a.reboot) rc = setString(key.get(), kRebootValue, *a.reboot);
  if (rc == ERROR_SUCCESS && a.command) rc = setString(key.get(), kCommandValue, *a.command);
  if (rc != ERROR_SUCCESS) return fail("ChangeServiceConfig2", static_cast<DWORD>(rc));
  Out("[SC] ChangeServiceConfig2 SUCCESS\r\n");
  return 0;
}

std::string actionLine(const SC_ACTION& a) {
  const char* type = "NONE";
  switch (a.Type) {
    case SC_ACTION_RESTART:
      type = "RESTART";
      break;
    case SC_ACTION_RUN_COMMAND:
      type = "RUN PROCESS";
      break;
    case SC_ACTION_REBOOT:
      type = "REBOOT";
      break;
    default:
      break;
  }
  return Sprintf("%s -- Delay = %d milliseconds.", type, a.Delay);
}

int qfailure(const std::wstring& name) {
  Service s;
  int code = 0;
  if (!open(name, SERVICE_QUERY_CONFIG, "OpenService", s, code)) return code;
  // 8192 bytes is the most QueryServiceConfig2W asks for, so no second call with a larger buffer
  // is made. The strings and the action array it returns lie inside buf and are copied out below.
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  DWORD reset = 0;
  std::wstring reboot, command;
  std::vector<SC_ACTION> list;
  if (QueryServiceConfig2W(s.svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                           static_cast<DWORD>(buf.size()), &needed)) {
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    reset = fa->dwResetPeriod;
    reboot = fa->lpRebootMsg ? fa->lpRebootMsg : L"";
    command = fa->lpCommand ? fa->lpCommand : L"";
    list.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
  } else if (GetLastError() == ERROR_INVALID_LEVEL) {
    LSTATUS rc = ERROR_SUCCESS;
    UniqueHkey key = openServiceKey(name, KEY_QUERY_VALUE, rc);
    if (!key) return fail("QueryServiceConfig2", static_cast<DWORD>(rc));
    reset = getDword(key.get(), kResetValue);
    reboot = getString(key.get(), kRebootValue);
    command = getString(key.get(), kCommandValue);
    // A missing value arrives as an empty text and gives an empty list.
    parseActions(getString(key.get(), kActionsValue), list);
  } else {
    return fail("QueryServiceConfig2", GetLastError());
  }
  std::string out = Sprintf("[SC] QueryServiceConfig2 SUCCESS\r\n\r\nSERVICE_NAME: %s\r\n", Narrow(name));
  out += Sprintf("        RESET_PERIOD (in seconds)    : %d\r\n", reset);
  out += Sprintf("        REBOOT_MESSAGE               : %s\r\n", Narrow(reboot));
  out += Sprintf("        COMMAND_LINE                 : %s\r\n", Narrow(command));
  // Only the first action carries the label; later ones are indented to the same column. With no
  // actions the whole FAILURE_ACTIONS entry is left out.
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i == 0 ? "        FAILURE_ACTIONS              : " : "                                       ") +
           actionLine(list[i]) + "\r\n";
  }
  Out(out);
  return 0;
}

int failureflag(const std::wstring& name, int argc, wchar_t** argv) {
  // The count is tested first, so argv[3] is read only when it exists. The match is exact: "01" is
  // refused.
  if (argc != 4 || (std::wstring(argv[3]) != L"0" && std::wstring(argv[3]) != L"1")) {
    return usage("failureflag takes 0 or 1");
  }
  DWORD flag = argv[3][0] == L'1' ? 1 : 0;
  Service s;
  int code = 0;
  if (!open(name, SERVICE_CHANGE_CONFIG, "OpenService", s, code)) return code;
  SERVICE_FAILURE_ACTIONS_FLAG f{static_cast<BOOL>(flag)};
  if (!ChangeServiceConfig2W(s.svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f)) {
    // Saved at once, since later calls may overwrite the last error. Only ERROR_INVALID_LEVEL
    // leads to the registry record; other errors are reported as they are.
    DWORD err = GetLastError();
    if (err != ERROR_INVALID_LEVEL) return fail("ChangeServiceConfig2", err);
    LSTATUS rc = ERROR_SUCCESS;
    UniqueHkey key = openServiceKey(name, KEY_SET_VALUE, rc);
    // If the key can't be opened, rc still holds that error, so the check below covers both the
    // open and the write.
    if (key) rc = setDword(key.get(), kFlagValue, flag);
    if (rc != ERROR_SUCCESS) return fail("ChangeServiceConfig2", static_cast<DWORD>(rc));
  }
  Out("[SC] ChangeServiceConfig2 SUCCESS\r\n");
  return 0;
}

int qfailureflag(const std::wstring& name) {
  Service s;
  int code = 0;
  if (!open(name, SERVICE_QUERY_CONFIG, "OpenService", s, code)) return code;
  SERVICE_FAILURE_ACTIONS_FLAG f{};
  DWORD needed = 0;
  BOOL flag = FALSE;
  if (QueryServiceConfig2W(s.svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&f),
                           sizeof f, &needed)) {
    flag = f.fFailureActionsOnNonCrashFailures;
  } else if (GetLastError() == ERROR_INVALID_LEVEL) {
    LSTATUS rc = ERROR_SUCCESS;
    UniqueHkey key = openServiceKey(name, KEY_QUERY_VALUE, rc);
    if (!key) return fail("QueryServiceConfig2", static_cast<DWORD>(rc));
    // A flag that was never recorded reads as 0 and is shown as FALSE.
    flag = getDword(key.get(), kFlagValue) != 0;
  } else {
    return fail("QueryServiceConfig2", GetLastError());
  }
  Out(
      Sprintf("[SC] QueryServiceConfig2 SUCCESS\r\n\r\nSERVICE_NAME: %s\r\n"
              "        FAILURE_ACTIONS_ON_NONCRASH_FAILURES: %s\r\n",
              Narrow(name), flag ? "TRUE" : "FALSE"));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return usage("a command and a service name are needed");
  // Commands are matched without regard to case; the service name is passed on as typed.
  std::wstring cmd = Lower(argv[1]);
  std::wstring name = argv[2];
  // These two take further arguments and check them themselves, so they must be dispatched before
  // the test for exactly three arguments.
  if (cmd == L"failure") return failure(name, argc, argv);
  if (cmd == L"failureflag") return failureflag(name, argc, argv);
  if (argc != 3) return usage(Sprintf("%s takes only a service name", Narrow(argv[1])));
  if (cmd == L"query") return query(name, false);
  if (cmd == L"queryex") return query(name, true);
  if (cmd == L"start") return start(name);
  if (cmd == L"stop") return stop(name);
  if (cmd == L"delete") return deleteService(name);
  if (cmd == L"qfailure") return qfailure(name);
  if (cmd == L"qfailureflag") return qfailureflag(name);
  return usage(Sprintf("unknown command %s", Narrow(argv[1])));
}
