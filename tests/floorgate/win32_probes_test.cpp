// The floor gate's system probes under Windows (Wine): the kernel version, the
// servicing-store enumeration with a package this test adds, the ROOT store walk and
// the once-per-process verdict.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/win32_owners.h"
#include "floorgate/floorgate.h"

namespace {

const wchar_t* const kPackages =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\Packages";
const wchar_t* const kTestPackage = L"Package_for_KB4999901~31bf3856ad364e35~amd64~~6.1.1.0";

TEST(ProbesWin32, VersionMatchesTheSystemRecord) {
  // The kernel call is not subject to the compatibility shims that make
  // GetVersionEx report 6.2 on later releases; the registry's build number is an
  // independent record of the same release.
  floorgate::OSVersion v = floorgate::ReadOSVersion();
  wchar_t build[32] = {};
  DWORD size = sizeof(build);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, build, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::to_wstring(v.Build), build);
  EXPECT_GE(v.Major, 5u);
  EXPECT_TRUE(v.ProductType == 1 || v.ProductType == 2 || v.ProductType == 3);
}

TEST(ProbesWin32, ServicingStoreListsAPackageByAnyPartOfItsName) {
  base::win::UniqueHkey k;
  DWORD disp = 0;
  std::wstring path = std::wstring(kPackages) + L"\\" + kTestPackage;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.put(), &disp),
      ERROR_SUCCESS);
  k.reset();
  auto names = floorgate::listServicingPackages();
  bool hasNumber = floorgate::cbsHasPackage("4999901");
  bool hasOther = floorgate::cbsHasPackage("4999902");
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_TRUE(hasNumber);
  EXPECT_FALSE(hasOther);
  // Releases other than Windows 7 never look.
  EXPECT_TRUE(floorgate::kb4474419Present(10, 0));
}

TEST(ProbesWin32, RootStoreHoldsTheMicrosoftRoot2011) {
  // Wine's ROOT store carries "Microsoft Root Certificate Authority 2011", as Windows does.
  EXPECT_TRUE(floorgate::rootCA2011Present());
}

TEST(ProbesWin32, DetectIsComputedOnceAndAgreesWithTheVerdict) {
  std::vector<floorgate::Result> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = floorgate::Detect(); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r, got[0]);
  floorgate::OSVersion v = floorgate::ReadOSVersion();
  EXPECT_EQ(got[0].Major, v.Major);
  EXPECT_EQ(got[0].Build, v.Build);
  floorgate::FloorVerdict fv =
      floorgate::Verdict(v.Major, v.Minor, v.Build, v.ServicePackMajor, got[0].Sha2SigningPresent);
  EXPECT_EQ(got[0].Reason, fv.Reason);
  EXPECT_EQ(got[0].BelowFloor, fv.BelowFloor);
  // Printed by the diagnostic run of the test so a reader sees what this system got.
  std::printf("%s", floorgate::DiagnosticLines(got[0]).c_str());
}

}  // namespace
