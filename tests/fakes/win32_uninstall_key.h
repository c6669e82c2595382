// The product's uninstall entry in the real registry (64-bit view), for tests that
// read it through the code under test.
#pragma once

#include <windows.h>

#include <string>

#include "base/win32_owners.h"

namespace testutil {

inline const wchar_t* const kUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";

// Test programs of several packages share this key in one prefix; they take turns.
// A turn ends with the key removed, so the next one starts without it.
class UninstallKeyTurn {
 public:
  UninstallKeyTurn() : m_(CreateMutexW(nullptr, FALSE, L"Local\\kv-test-uninstall-key")) {
    WaitForSingleObject(m_.get(), INFINITE);
  }
  ~UninstallKeyTurn() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_64KEY, 0);
    ReleaseMutex(m_.get());
  }
  UninstallKeyTurn(const UninstallKeyTurn&) = delete;
  UninstallKeyTurn& operator=(const UninstallKeyTurn&) = delete;

 private:
  base::win::UniqueHandle m_;
};

// The key, created when missing, open for setting values; empty when that fails.
inline base::win::UniqueHkey CreateUninstallKey() {
  base::win::UniqueHkey k;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                  k.put(), nullptr);
  return k;
}

// Stores v as a REG_SZ value, with its terminating NUL as Windows writes them.
inline LSTATUS SetStringValue(HKEY k, const wchar_t* name, const std::wstring& v) {
  return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

}  // namespace testutil
