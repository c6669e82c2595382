// Service registration and removal through the service control manager.
#include "verbs.h"

#include <windows.h>

#include <cstdio>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"

namespace productstub {

namespace {

using ScHandle = base::win::UniqueScHandle;

base::Error sysErr(const char* what, const std::string& name) {
  DWORD code = GetLastError();
  return base::Errorf("%s %q: %w (error %d)", what, name, base::FromSysCode(code), code);
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

base::Result<SERVICE_STATUS_PROCESS> currentStatus(SC_HANDLE svc, const std::string& name) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
    return sysErr("query service", name);
  }
  return st;
}

// Whether the process pid has ended. A process that crashed can go on reading RUNNING
// for a while (for ever under Wine), so the wait for a stop also watches the process.
bool processEnded(DWORD pid) {
  if (pid == 0) return false;
  base::win::UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

}  // namespace

base::Error InstallService(const std::string& serviceName, const std::string& exePath) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return base::Errorf("open the service control manager: %w", base::LastSysError());
  std::wstring name = base::utf8::Widen(serviceName);
  // Quoted, so that a path with spaces is never split into a program and arguments.
  std::wstring binary = L"\"" + base::utf8::Widen(exePath) + L"\"";

  ScHandle svc(CreateServiceW(scm.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (svc) {
    say(base::Sprintf("kestrovad: registered service %q (%s)", serviceName, exePath));
  } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
    // An upgrade registers over the previous install: point the service at this binary.
    svc = ScHandle(OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!svc) return sysErr("open service", serviceName);
    if (!ChangeServiceConfigW(svc.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, name.c_str())) {
      return sysErr("update service", serviceName);
    }
    say(base::Sprintf("kestrovad: updated service %q (%s)", serviceName, exePath));
  } else {
    return sysErr("create service", serviceName);
  }

  // The manager refuses a start while it is starting another service (the database
  // lock); that clears within moments, so the verb waits for it rather than failing.
  BOOL started = StartServiceW(svc.get(), 0, nullptr);
  for (int i = 0; !started && GetLastError() == ERROR_SERVICE_DATABASE_LOCKED && i < 50; ++i) {
    Sleep(200);
    started = StartServiceW(svc.get(), 0, nullptr);
  }
  if (!started) {
    if (GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) return sysErr("start service", serviceName);
    say(base::Sprintf("kestrovad: service %q is already running", serviceName));
    return base::Error::success();
  }
  say(base::Sprintf("kestrovad: started service %q", serviceName));
  return base::Error::success();
}

base::Error UninstallService(const std::string& serviceName, std::chrono::milliseconds stopWait) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return base::Errorf("open the service control manager: %w", base::LastSysError());
  ScHandle svc(OpenServiceW(scm.get(), base::utf8::Widen(serviceName).c_str(),
                            SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      say(base::Sprintf("kestrovad: service %q is not installed", serviceName));
      return base::Error::success();
    }
    return sysErr("open service", serviceName);
  }

  auto status = currentStatus(svc.get(), serviceName);
  if (!status) return status.error();
  bool stopped = status->dwCurrentState == SERVICE_STOPPED;
  if (!stopped) {
    DWORD pid = status->dwProcessId;
    SERVICE_STATUS ignored{};
    // A service that is already stopping refuses the control; the wait below covers it.
    if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored) &&
        GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      say(base::Sprintf("kestrovad: stop %q: %v", serviceName, base::LastSysError()));
    }
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(stopWait.count());
    for (;;) {
      status = currentStatus(svc.get(), serviceName);
      if (!status) return status.error();
      if (status->dwCurrentState == SERVICE_STOPPED || processEnded(pid)) {
        stopped = true;
        break;
      }
      if (GetTickCount64() >= deadline) break;
      Sleep(200);
    }
  }

  // Deleting a service that still runs only marks it; the manager removes it once it stops.
  if (!DeleteService(svc.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return sysErr("delete service", serviceName);
  }
  if (!stopped) {
    return base::Errorf("service %q did not stop within %s; it is marked for deletion", serviceName,
                        base::Duration(stopWait));
  }
  say(base::Sprintf("kestrovad: removed service %q", serviceName));
  return base::Error::success();
}

}  // namespace productstub
