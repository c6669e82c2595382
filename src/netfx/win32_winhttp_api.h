// WinHTTP through a table loaded at run time: winhttp.dll is no KnownDLL, so it is
// never imported (a copy beside the elevated Setup would load before its first
// line); it is loaded from the system directory by full path on first use. These
// stand in for the header's imports under the same names, so the transport's calls
// read as before. A missing export fails like the call would, with
// ERROR_PROC_NOT_FOUND as the last error. They are objects, not functions: the calls'
// arguments of WinHTTP's own types would otherwise bring the header's functions in by
// argument-dependent lookup, and the two would be ambiguous.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "base/win32_sysdll.h"

namespace netfx::winhttp {

template <class Decl, auto Missing, class... A>
auto call(const char* name, A... a) {
  return base::win::CallSystem<Decl, Missing>(L"winhttp.dll", name, a...);
}
inline constexpr auto WinHttpQueryAuthSchemes = [](HINTERNET r, LPDWORD supported, LPDWORD first,
                                                   LPDWORD target) -> BOOL {
  return winhttp::call<decltype(&::WinHttpQueryAuthSchemes), FALSE>("WinHttpQueryAuthSchemes", r, supported,
                                                                    first, target);
};
inline constexpr auto WinHttpSetCredentials = [](HINTERNET r, DWORD target, DWORD scheme, LPCWSTR user,
                                                 LPCWSTR password, LPVOID params) -> BOOL {
  return winhttp::call<decltype(&::WinHttpSetCredentials), FALSE>("WinHttpSetCredentials", r, target, scheme,
                                                                  user, password, params);
};

}  // namespace netfx::winhttp

namespace netfx {

inline constexpr auto WinHttpOpen = [](LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass,
                                       DWORD flags) -> HINTERNET {
  return winhttp::call<decltype(&::WinHttpOpen), nullptr>("WinHttpOpen", agent, access, proxy, bypass, flags);
};
inline constexpr auto WinHttpConnect = [](HINTERNET s, LPCWSTR server, INTERNET_PORT port,
                                          DWORD reserved) -> HINTERNET {
  return winhttp::call<decltype(&::WinHttpConnect), nullptr>("WinHttpConnect", s, server, port, reserved);
};
inline constexpr auto WinHttpOpenRequest = [](HINTERNET c, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                              LPCWSTR referrer, LPCWSTR* accept, DWORD flags) -> HINTERNET {
  return winhttp::call<decltype(&::WinHttpOpenRequest), nullptr>("WinHttpOpenRequest", c, verb, object,
                                                                 version, referrer, accept, flags);
};
inline constexpr auto WinHttpAddRequestHeaders = [](HINTERNET r, LPCWSTR headers, DWORD len,
                                                    DWORD modifiers) -> BOOL {
  return winhttp::call<decltype(&::WinHttpAddRequestHeaders), FALSE>("WinHttpAddRequestHeaders", r, headers,
                                                                     len, modifiers);
};
inline constexpr auto WinHttpSendRequest = [](HINTERNET r, LPCWSTR headers, DWORD len, LPVOID optional,
                                              DWORD optionalLen, DWORD total, DWORD_PTR context) -> BOOL {
  return winhttp::call<decltype(&::WinHttpSendRequest), FALSE>("WinHttpSendRequest", r, headers, len,
                                                               optional, optionalLen, total, context);
};
inline constexpr auto WinHttpReceiveResponse = [](HINTERNET r, LPVOID reserved) -> BOOL {
  return winhttp::call<decltype(&::WinHttpReceiveResponse), FALSE>("WinHttpReceiveResponse", r, reserved);
};
inline constexpr auto WinHttpQueryHeaders = [](HINTERNET r, DWORD level, LPCWSTR name, LPVOID buf,
                                               LPDWORD len, LPDWORD index) -> BOOL {
  return winhttp::call<decltype(&::WinHttpQueryHeaders), FALSE>("WinHttpQueryHeaders", r, level, name, buf,
                                                                len, index);
};
inline constexpr auto WinHttpQueryDataAvailable = [](HINTERNET r, LPDWORD n) -> BOOL {
  return winhttp::call<decltype(&::WinHttpQueryDataAvailable), FALSE>("WinHttpQueryDataAvailable", r, n);
};
inline constexpr auto WinHttpReadData = [](HINTERNET r, LPVOID buf, DWORD len, LPDWORD read) -> BOOL {
  return winhttp::call<decltype(&::WinHttpReadData), FALSE>("WinHttpReadData", r, buf, len, read);
};
inline constexpr auto WinHttpSetOption = [](HINTERNET h, DWORD option, LPVOID buf, DWORD len) -> BOOL {
  return winhttp::call<decltype(&::WinHttpSetOption), FALSE>("WinHttpSetOption", h, option, buf, len);
};
inline constexpr auto WinHttpSetTimeouts = [](HINTERNET h, int resolve, int connect, int send,
                                              int receive) -> BOOL {
  return winhttp::call<decltype(&::WinHttpSetTimeouts), FALSE>("WinHttpSetTimeouts", h, resolve, connect,
                                                               send, receive);
};
inline constexpr auto WinHttpGetIEProxyConfigForCurrentUser =
    [](WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) -> BOOL {
  return winhttp::call<decltype(&::WinHttpGetIEProxyConfigForCurrentUser), FALSE>(
      "WinHttpGetIEProxyConfigForCurrentUser", config);
};
inline constexpr auto WinHttpGetProxyForUrl = [](HINTERNET s, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                                 WINHTTP_PROXY_INFO* info) -> BOOL {
  return winhttp::call<decltype(&::WinHttpGetProxyForUrl), FALSE>("WinHttpGetProxyForUrl", s, url, options,
                                                                  info);
};
inline constexpr auto WinHttpQueryAuthSchemes = [](HINTERNET r, LPDWORD supported, LPDWORD first,
                                                   LPDWORD target) -> BOOL {
  return winhttp::call<decltype(&::WinHttpQueryAuthSchemes), FALSE>("WinHttpQueryAuthSchemes", r, supported,
                                                                    first, target);
};
inline constexpr auto WinHttpSetCredentials = [](HINTERNET r, DWORD target, DWORD scheme, LPCWSTR user,
                                                 LPCWSTR password, LPVOID params) -> BOOL {
  return winhttp::call<decltype(&::WinHttpSetCredentials), FALSE>("WinHttpSetCredentials", r, target, scheme,
                                                                  user, password, params);
};

}  // namespace netfx
