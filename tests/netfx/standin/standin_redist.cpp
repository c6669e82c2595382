// A stand-in for the .NET Framework 4.8 offline redistributable, for the end-to-end test
// of the prerequisite flow under Wine. Run with the arguments Setup passes it
// (/q /norestart /ChainingPackage NAME /log PATH), it writes its log, records release
// 528040 in the 64-bit registry view as a real install would, and exits 3010 (installed,
// restart required). Arguments of another shape exit 1.
#include <windows.h>

#include <string>

#include "base/win32_owners.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 7 || std::wstring(argv[1]) != L"/q" || std::wstring(argv[2]) != L"/norestart" ||
      std::wstring(argv[3]) != L"/ChainingPackage" || std::wstring(argv[5]) != L"/log") {
    return 1;
  }
  {
    base::win::UniqueFileHandle log(
        CreateFileW(argv[6], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!log) return 2;
    const char text[] = "stand-in redistributable: installed\r\n";
    DWORD n = 0;
    WriteFile(log.get(), text, sizeof text - 1, &n, nullptr);
  }
  base::win::UniqueHkey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", 0,
                      nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(),
                      nullptr) != ERROR_SUCCESS) {
    return 3;
  }
  DWORD release = 528040;
  if (RegSetValueExW(key.get(), L"Release", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&release),
                     sizeof release) != ERROR_SUCCESS) {
    return 4;
  }
  return 3010;
}
