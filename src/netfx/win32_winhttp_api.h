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

// The stand-in of one export. Its call takes the parameters of the header's own
// declaration Decl, so arguments convert as they would for the import (a NULL for a
// string, say) and a type mismatch cannot compile.
template <class Decl, auto Missing>
struct Export;
template <class R, class... P, auto Missing>
struct Export<R(WINAPI*)(P...), Missing> {
  const char* name;
  R operator()(P... p) const {
    return base::win::CallSystem<R(WINAPI*)(P...), Missing>(L"winhttp.dll", name, p...);
  }
};

}  // namespace netfx::winhttp

namespace netfx {

// One row per export the transport calls: its name and what a missing export returns.
#define KV_WINHTTP_EXPORT(fn, missing) \
  inline constexpr winhttp::Export<decltype(&::fn), missing> fn { #fn }

KV_WINHTTP_EXPORT(WinHttpOpen, nullptr);
KV_WINHTTP_EXPORT(WinHttpConnect, nullptr);
KV_WINHTTP_EXPORT(WinHttpOpenRequest, nullptr);
KV_WINHTTP_EXPORT(WinHttpAddRequestHeaders, FALSE);
KV_WINHTTP_EXPORT(WinHttpSendRequest, FALSE);
KV_WINHTTP_EXPORT(WinHttpReceiveResponse, FALSE);
KV_WINHTTP_EXPORT(WinHttpQueryHeaders, FALSE);
KV_WINHTTP_EXPORT(WinHttpQueryDataAvailable, FALSE);
KV_WINHTTP_EXPORT(WinHttpReadData, FALSE);
KV_WINHTTP_EXPORT(WinHttpSetOption, FALSE);
KV_WINHTTP_EXPORT(WinHttpSetTimeouts, FALSE);
KV_WINHTTP_EXPORT(WinHttpGetIEProxyConfigForCurrentUser, FALSE);
KV_WINHTTP_EXPORT(WinHttpGetProxyForUrl, FALSE);
KV_WINHTTP_EXPORT(WinHttpQueryAuthSchemes, FALSE);
KV_WINHTTP_EXPORT(WinHttpSetCredentials, FALSE);

#undef KV_WINHTTP_EXPORT

}  // namespace netfx
