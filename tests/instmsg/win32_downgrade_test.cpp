// The downgrade refusal against the real registry: a newer DisplayVersion in the
// product's uninstall entry refuses the install with kind 14 and names that version.
#include <windows.h>

#include <gtest/gtest.h>

#include "instmsg/messages.h"
#include "updatesig/version.h"

namespace {

const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";

// Test programs of several packages share this key in one prefix; they take turns.
class KeyTurn {
 public:
  KeyTurn() : m_(CreateMutexW(nullptr, FALSE, L"Local\\kv-test-uninstall-key")) {
    WaitForSingleObject(m_, INFINITE);
  }
  ~KeyTurn() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_64KEY, 0);
    ReleaseMutex(m_);
    CloseHandle(m_);
  }

 private:
  HANDLE m_;
};

void setDisplayVersion(const std::wstring& v) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

TEST(DowngradeWin32, NewerDisplayVersionRefusesWithItsVersion) {
  KeyTurn turn;
  setDisplayVersion(L"10.0.70");
  // The binary answered, but not with a bare version: the registry decides.
  updatesig::VersionSource binary = [] { return base::Result<std::string>("kestrovad 10.0.70"); };
  base::Error err = instmsg::CheckDowngrade(binary, updatesig::InstalledVersionFromARP, "10.0.64");
  ASSERT_TRUE(err);
  instmsg::Kind kind = instmsg::Classify(err);
  EXPECT_EQ(kind, instmsg::KindDowngrade);
  std::string body = instmsg::BodyFor(kind, err);
  EXPECT_NE(body, instmsg::Body(kind));
  EXPECT_NE(body.find("Installed\u0020\u200Eversion: \u200E10.0.70."), std::string::npos) << body;
  EXPECT_NE(body.find("\u202A10.0.70\u202C."), std::string::npos) << body;

  setDisplayVersion(L"10.0.64");
  EXPECT_FALSE(instmsg::CheckDowngrade(binary, updatesig::InstalledVersionFromARP, "10.0.64"));
}

}  // namespace
