// WinHTTP through a table loaded at run time: winhttp.dll is no KnownDLL, so it is
// never imported (a copy beside the elevated Setup would load before its first
// line); it is loaded from the system directory by full path on first use. These
// stand in for the header's imports under the same names, so the transport's calls
// read as before. A missing export fails like the call would, with
// ERROR_PROC_NOT_FOUND as the last error.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "base/win32_sysdll.h"

namespace netfx::winhttp {

template <class Decl, auto Missing, class... A>
auto call(const char* name, A... a) {
  return base::win::CallSystem<Decl, Missing>(L"winhttp.dll", name, a...);
}

}  // namespace netfx::winhttp

namespace netfx {

inline HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  return winhttp::call<decltype(&::WinHttpOpen), nullptr>("WinHttpOpen", agent, access, proxy, bypass, flags);
}
inline HINTERNET WinHttpConnect(HINTERNET s, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
  return winhttp::call<decltype(&::WinHttpConnect), nullptr>("WinHttpConnect", s, server, port, reserved);
}
inline HINTERNET WinHttpOpenRequest(HINTERNET c, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                    LPCWSTR referrer, LPCWSTR* accept, DWORD flags) {
  return winhttp::call<decltype(&::WinHttpOpenRequest), nullptr>("WinHttpOpenRequest", c, verb, object,
                                                                 version, referrer, accept, flags);
}
inline BOOL WinHttpAddRequestHeaders(HINTERNET r, LPCWSTR headers, DWORD len, DWORD modifiers) {
  return winhttp::call<decltype(&::WinHttpAddRequestHeaders), FALSE>("WinHttpAddRequestHeaders", r, headers,
                                                                     len, modifiers);
}
inline BOOL WinHttpSendRequest(HINTERNET r, LPCWSTR headers, DWORD len, LPVOID optional, DWORD optionalLen,
                               DWORD total, DWORD_PTR context) {
  return winhttp::call<decltype(&::WinHttpSendRequest), FALSE>("WinHttpSendRequest", r, headers, len,
                                                               optional, optionalLen, total, context);
}
inline BOOL WinHttpReceiveResponse(HINTERNET r, LPVOID reserved) {
  return winhttp::call<decltype(&::WinHttpReceiveResponse), FALSE>("WinHttpReceiveResponse", r, reserved);
}
inline BOOL WinHttpQueryHeaders(HINTERNET r, DWORD level, LPCWSTR name, LPVOID buf, LPDWORD len,
                                LPDWORD index) {
  return winhttp::call<decltype(&::WinHttpQueryHeaders), FALSE>("WinHttpQueryHeaders", r, level, name, buf,
                                                                len, index);
}
inline BOOL WinHttpQueryDataAvailable(HINTERNET r, LPDWORD n) {
  return winhttp::call<decltype(&::WinHttpQueryDataAvailable), FALSE>("WinHttpQueryDataAvailable", r, n);
}
inline BOOL WinHttpReadData(HINTERNET r, LPVOID buf, DWORD len, LPDWORD read) {
  return winhttp::call<decltype(&::WinHttpReadData), FALSE>("WinHttpReadData", r, buf, len, read);
}
inline BOOL WinHttpSetOption(HINTERNET h, DWORD option, LPVOID buf, DWORD len) {
  return winhttp::call<decltype(&::WinHttpSetOption), FALSE>("WinHttpSetOption", h, option, buf, len);
}
inline BOOL WinHttpSetTimeouts(HINTERNET h, int resolve, int connect, int send, int receive) {
  return winhttp::call<decltype(&::WinHttpSetTimeouts), FALSE>("WinHttpSetTimeouts", h, resolve, connect,
                                                               send, receive);
}
inline BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  return winhttp::call<decltype(&::WinHttpGetIEProxyConfigForCurrentUser), FALSE>(
      "WinHttpGetIEProxyConfigForCurrentUser", config);
}
inline BOOL WinHttpGetProxyForUrl(HINTERNET s, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                  WINHTTP_PROXY_INFO* info) {
  return winhttp::call<decltype(&::WinHttpGetProxyForUrl), FALSE>("WinHttpGetProxyForUrl", s, url, options,
                                                                  info);
}

}  // namespace netfx
