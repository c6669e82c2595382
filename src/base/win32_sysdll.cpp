// Loading system DLLs by full path, and the restricted DLL search.
#include "base/win32_sysdll.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace base::win {

namespace {

// Not in older SDK headers.
constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32

using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);

}  // namespace

void RestrictDllSearch() {
  // kernel32 is always mapped; the export is looked up because Windows 7 without
  // KB2533623 lacks it.
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  auto set = k32 ? reinterpret_cast<SetDefaultDllDirectoriesFn>(
                       reinterpret_cast<void*>(GetProcAddress(k32, "SetDefaultDllDirectories")))
                 : nullptr;
  if (set && set(kSearchSystem32)) return;
  SetDllDirectoryW(L"");
}

HMODULE LoadSystemDll(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, kSearchSystem32);
  // Without KB2533623 the flag is refused as an invalid parameter: the full path
  // alone, with the DLL's own folder (the system directory) first for its imports.
  if (!m && GetLastError() == ERROR_INVALID_PARAMETER) {
    m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return m;
}

void* SystemProcAddress(const wchar_t* dll, const char* name) {
  static std::mutex mu;
  static std::unordered_map<std::wstring, HMODULE> modules;
  HMODULE m = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = modules.find(dll);
    if (it == modules.end()) it = modules.emplace(dll, LoadSystemDll(dll)).first;
    m = it->second;
  }
  if (!m) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}

}  // namespace base::win
