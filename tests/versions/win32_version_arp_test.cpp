// The uninstall entry's DisplayVersion read through the real registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "versions/version.h"
#include "win32_uninstall_key.h"

namespace {

TEST(VersionFromARP, ReadsTheValueAsStored) {
  testutil::UninstallKeyTurn turn;
  HKEY k = testutil::CreateUninstallKey();
  ASSERT_NE(k, nullptr);
  std::wstring v = L" 10.0.64 ";
  testutil::SetStringValue(k, L"DisplayVersion", v);
  RegCloseKey(k);
  auto r = versions::InstalledVersionFromARP();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, " 10.0.64 ");
}

TEST(VersionFromARP, MissingKeyOrValueIsAnError) {
  testutil::UninstallKeyTurn turn;
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, testutil::kUninstallKey, KEY_WOW64_64KEY, 0);
  auto r = versions::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().message();

  HKEY k = testutil::CreateUninstallKey();
  ASSERT_NE(k, nullptr);
  DWORD number = 7;
  RegSetValueExW(k, L"DisplayName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  RegCloseKey(k);
  r = versions::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("no DisplayVersion: ", 0), 0u) << r.error().message();

  k = testutil::CreateUninstallKey();
  RegSetValueExW(k, L"DisplayVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  RegCloseKey(k);
  r = versions::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no DisplayVersion: unexpected key value type");
}

}  // namespace
