// The uninstall entry's DisplayVersion read through the real registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "base/win32_owners.h"
#include "versions/version.h"
#include "win32_uninstall_key.h"

namespace {

// Writes the real uninstall entry under HKEY_LOCAL_MACHINE and reads DisplayVersion back through
// the product's lookup, blanks included. The key is shared by the whole machine, so each test
// first takes an UninstallKeyTurn and keeps it to its end.
TEST(VersionFromARP, ReadsTheValueAsStored) {
  testutil::UninstallKeyTurn turn;
  base::win::UniqueHkey k = testutil::CreateUninstallKey();
  ASSERT_TRUE(k);
  std::wstring v = L" 10.0.64 ";
  testutil::SetStringValue(k.get(), L"DisplayVersion", v);
  k.reset();
  auto r = versions::InstalledVersionFromARP();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, " 10.0.64 ");
}

TEST(VersionFromARP, MissingKeyOrValueIsAnError) {
  testutil::UninstallKeyTurn turn;
  // The result is ignored because the key may already be absent; either way the lookup starts
  // without one.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, testutil::kUninstallKey, KEY_WOW64_64KEY, 0);
  auto r = versions::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().message();

  base::win::UniqueHkey k = testutil::CreateUninstallKey();
  ASSERT_TRUE(k);
  DWORD number = 7;
  // The key now exists but holds a different value, so the error comes from the value lookup.
  RegSetValueExW(k.get(), L"DisplayName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                 sizeof(number));
  k.reset();
  r = versions::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("no DisplayVersion: ", 0), 0u) << r.error().message();

  k = testutil::CreateUninstallKey();
  // A value of the right name but a numeric type is refused, not converted to text.
  RegSetValueExW(k.get(), L"DisplayVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                 sizeof(number));
  k.reset();
  r = versions::InstalledVersionFromARP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no DisplayVersion: unexpected key value type");
}

}  // namespace
