// DLLs that are not KnownDLLs are never imported by the program: a copy beside
// kestrova-setup.exe (in a Downloads folder, say) would load into the elevated
// process before its first line runs. They are loaded at run time from the system
// directory by full path instead, after the search for DLLs has been restricted to
// that directory.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace base::win {

// Restricts every later DLL search of the process to the system directory
// (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32, present since the
// Windows 7 update KB2533623); where that call is missing, at least the current
// directory leaves the search (SetDllDirectoryW(L"")). Called first thing in the
// entry point.
void RestrictDllSearch();

// The module of name (e.g. L"winhttp.dll") loaded from the system directory by its
// full path; nullptr (with the last error set) when it cannot be loaded. Its own
// dependencies are searched in the system directory too.
HMODULE LoadSystemDll(const wchar_t* name);

// The export proc of the system DLL dll, as the function pointer type Fn; nullptr
// when the DLL or the export is missing. Loaded once per DLL and kept for the life of
// the process.
//
//   using Open = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
//   static const Open open = base::win::SystemProc<Open>(L"winhttp.dll", "WinHttpOpen");
void* SystemProcAddress(const wchar_t* dll, const char* name);
template <class Fn>
Fn SystemProc(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn>(SystemProcAddress(dll, name));
}

// A call through a run-time-loaded export with the signature of Decl (the system
// header's own declaration, so a type mismatch cannot compile). When the export is
// missing, the call is not made and Missing is returned with the last error set to
// ERROR_PROC_NOT_FOUND.
//
//   BOOL x = base::win::CallSystem<decltype(&::WinHttpCloseHandle), FALSE>(L"winhttp.dll",
//                                                                          "WinHttpCloseHandle", h);
template <class Decl, auto Missing, class... Args>
auto CallSystem(const wchar_t* dll, const char* name, Args&&... args) {
  Decl fn = SystemProc<Decl>(dll, name);
  if (!fn) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return static_cast<decltype(fn(static_cast<Args&&>(args)...))>(Missing);
  }
  return fn(static_cast<Args&&>(args)...);
}

}  // namespace base::win
#endif
