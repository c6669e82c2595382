// What the Windows end-to-end tests ask of the machine they run on: where the test
// binary and the system folder are, and a service as the control manager reports it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "base/win32_owners.h"

namespace testutil {

// The folder of the running test binary (the build tree's test folder).
inline std::filesystem::path SelfDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

inline std::filesystem::path SystemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n));
}

// The service's status; all zero when it is unknown or cannot be queried.
inline SERVICE_STATUS_PROCESS ServiceStatus(const std::wstring& name) {
  SERVICE_STATUS_PROCESS st{};
  base::win::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  base::win::UniqueScHandle svc(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS) : nullptr);
  DWORD needed = 0;
  if (!svc ||
      !QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
    return SERVICE_STATUS_PROCESS{};
  return st;
}

// SERVICE_RUNNING, SERVICE_STOPPED, ...; 0 when the service is unknown.
inline DWORD ServiceState(const std::wstring& name) { return ServiceStatus(name).dwCurrentState; }

// Whether the control manager knows the service (ERROR_SERVICE_DOES_NOT_EXIST: no).
inline bool ServiceExists(const std::wstring& name) {
  base::win::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  base::win::UniqueScHandle svc(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS) : nullptr);
  return svc || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

}  // namespace testutil
