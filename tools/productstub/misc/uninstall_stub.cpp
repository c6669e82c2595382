// uninstall.exe, the stand-in for the program the uninstall entry names: it only says
// what the real one would do (run the setup program with -uninstall).
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) self[0] = L'\0';
  std::wprintf(L"uninstall.exe (stand-in) at %ls: would run the setup program with -uninstall", self);
  for (int i = 1; i < argc; ++i) std::wprintf(L" %ls", argv[i]);
  std::wprintf(L"\n");
  return 0;
}
