// The uninstall entry's DisplayVersion read through the real registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "updatesig/version.h"

namespace {

const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";

// Test programs of several packages share this key in one prefix; they take turns.
class KeyTurn {
 public:
  // Created unowned and then waited for, so the same path serves the process that creates the
  // mutex and those that find it existing.
  KeyTurn() : m_(CreateMutexW(nullptr, FALSE, L"Local\\kv-test-uninstall-key")) {
    WaitForSingleObject(m_, INFINITE);
  }
  // Deletes the key while the mutex is still held, so the next holder starts without it.
  ~KeyTurn() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_64KEY, 0);
    ReleaseMutex(m_);
    CloseHandle(m_);
  }

 private:
  HANDLE m_;
};

// Returns null on failure. The caller closes the handle.
HKEY createKey() {
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                  &k, nullptr);
  return k;
}

TEST(VersionFromARP, ReadsTheValueAsStored) {
  KeyTurn turn;
  HKEY k = createKey();
  ASSERT_NE(k, nullptr);
  // The outer spaces must come back untrimmed.
  std::wstring v = L" 10.0.64 ";
  // The size covers the terminator: 9 characters plus 1, times 2 bytes, is 20.
  RegSetValueExW(k, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  auto r = updatesig::InstalledVersionFromARP();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, " 10.0.64 ");
}

TEST(VersionFromARP, MissingKeyOrValueIsAnError) {
  KeyTurn turn;
  // Goes through three states in turn: no key, a key without DisplayVersion, and a DisplayVersion
  // of the wrong type. The first must be recognisable as ErrNotExist.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_64KEY, 0);
  auto r = updatesig::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().message();

  HKEY k = createKey();
  ASSERT_NE(k, nullptr);
  DWORD number = 7;
  RegSetValueExW(k, L"DisplayName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  RegCloseKey(k);
  r = updatesig::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("no DisplayVersion: ", 0), 0u) << r.error().message();

  k = createKey();
  // The same number under the right name now, so the type is what gets refused.
  RegSetValueExW(k, L"DisplayVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  RegCloseKey(k);
  r = updatesig::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no DisplayVersion: unexpected key value type");
}

}  // namespace
