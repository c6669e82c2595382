// The service run: RUNNING, then the readiness marker, then wait for STOP or SHUTDOWN.
#include "service.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "hooks.h"
#include "identity.h"
#include "killswitch.h"
#include "marker.h"

namespace productstub {

namespace {

constexpr DWORD kCrashExitCode = ERROR_PROCESS_ABORTED;  // 1067

// The control handler runs on the dispatcher's thread, the service on its own; both
// report status through here.
struct Service {
  std::mutex mu;
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkpoint = 0;
  HANDLE stopEvent = nullptr;
  std::atomic<int> exitCode{0};
  KillSwitch killSwitch;
  std::atomic<bool> ignoreStop{false};  // the ignoreStop hook
} g;

void report(DWORD state, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0, DWORD waitHint = 0) {
  std::lock_guard lock(g.mu);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specificExit;
  st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++g.checkpoint;
  st.dwWaitHint = waitHint;
  SetServiceStatus(g.status, &st);
}

// A service has no console; its few diagnostics go to the debugger channel.
void debugLog(const std::string& line) {
  OutputDebugStringW(base::utf8::Widen("kestrovad: " + line + "\n").c_str());
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // A service that hangs: the request is taken and nothing happens.
      if (g.ignoreStop) return NO_ERROR;
      [[fallthrough]];
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, NO_ERROR, 0, 5000);
      SetEvent(g.stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Stays START_PENDING for delayMs, still heeding a stop. Returns false when stopped.
bool startDelay(int64_t delayMs) {
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(delayMs);
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return true;
    DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 1000));
    if (WaitForSingleObject(g.stopEvent, slice) == WAIT_OBJECT_0) return false;
    report(SERVICE_START_PENDING, NO_ERROR, 0,
           static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 60000)) + 3000);
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  // An own-process service is started under the name it was registered with.
  std::wstring name = argc > 0 && argv[0] ? argv[0] : base::utf8::Widen(ServiceNameFromEnv());
  g.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g.status = RegisterServiceCtrlHandlerExW(name.c_str(), onControl, nullptr);
  if (!g.status || !g.stopEvent) {
    debugLog(base::Sprintf("register the control handler: %v", base::LastSysError()));
    return;
  }
  report(SERVICE_START_PENDING, NO_ERROR, 0, 3000);

  auto hooks = LoadTestHooks(SelfDir());
  if (!hooks) {
    debugLog(hooks.error().message());
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, kBadHooksExitCode);
    return;
  }
  g.ignoreStop = hooks->ignoreStop;
  if (hooks->startDelayMs > 0 && !startDelay(hooks->startDelayMs)) {
    report(SERVICE_STOPPED);
    return;
  }

  std::string version = hooks->versionOverride.value_or(BuiltVersion());
  // Armed before RUNNING: a running service is a protected one.
  g.killSwitch.Start(version, hooks->killSwitchArmed);
  report(SERVICE_RUNNING);
  if (!hooks->noMarker) {
    uint32_t pid = GetCurrentProcessId();
    auto dir = MarkerDir();
    base::Error err =
        dir ? WriteFileAtomic(*dir, "daemon-ready.json", MarkerJSON(version, pid, StartedAtNow(pid)))
            : dir.error();
    // The service keeps running without its marker; the installer's health check is
    // what notices the missing proof of readiness.
    if (err) debugLog(base::Sprintf("write the readiness marker: %v", err));
  }

  DWORD wait = INFINITE;
  if (hooks->crashAfterReadyMs) wait = static_cast<DWORD>(*hooks->crashAfterReadyMs);
  if (WaitForSingleObject(g.stopEvent, wait) == WAIT_TIMEOUT) {
    debugLog("test hook: failing after readiness");
    if (hooks->crashMode == CrashMode::Abort) ExitProcess(kCrashExitCode);
    // Once the last service reports STOPPED the dispatcher returns and the main thread
    // ends the process with this code.
    g.exitCode = kCrashExitCode;
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, kCrashExitCode);
    return;
  }
  g.killSwitch.Stop();
  report(SERVICE_STOPPED);
}

}  // namespace

base::Result<int> RunAsService() {
  wchar_t emptyName[] = L"";  // ignored for an own-process service
  SERVICE_TABLE_ENTRYW table[] = {{emptyName, serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return base::LastSysError();
  return g.exitCode.load();
}

}  // namespace productstub
