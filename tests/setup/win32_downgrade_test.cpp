// The downgrade refusal against the real registry: a newer DisplayVersion in the
// product's uninstall entry refuses the install with kind 14 and names that version.
#include <windows.h>

#include <gtest/gtest.h>

#include "instmsg/messages.h"
#include "setup/classify.h"
#include "versions/version.h"
#include "win32_uninstall_key.h"

namespace {

void setDisplayVersion(const std::wstring& v) {
  base::win::UniqueHkey k = testutil::CreateUninstallKey();
  ASSERT_TRUE(k);
  testutil::SetStringValue(k.get(), L"DisplayVersion", v);
}

TEST(DowngradeWin32, NewerDisplayVersionRefusesWithItsVersion) {
  testutil::UninstallKeyTurn turn;
  setDisplayVersion(L"10.0.70");
  // The binary answered, but not with a bare version: the registry decides.
  versions::VersionSource binary = [] { return base::Result<std::string>("kestrovad 10.0.70"); };
  base::Error err = versions::CheckDowngrade(binary, versions::InstalledVersionFromARP, "10.0.64");
  ASSERT_TRUE(err);
  instmsg::Kind kind = setup::Classify(err);
  EXPECT_EQ(kind, instmsg::Kind::Downgrade);
  std::string body = setup::BodyFor(kind, err);
  EXPECT_NE(body, instmsg::Body(kind));
  EXPECT_NE(body.find("Installed\u0020\u200Eversion: \u200E10.0.70."), std::string::npos) << body;
  EXPECT_NE(body.find("\u202A10.0.70\u202C."), std::string::npos) << body;

  setDisplayVersion(L"10.0.64");
  EXPECT_FALSE(versions::CheckDowngrade(binary, versions::InstalledVersionFromARP, "10.0.64"));
}

}  // namespace
