// The Windows side for real (under Wine too): the intent written into a
// ProgramData-like folder with the system's observer and folder creator, refused over
// a file a normal user owns, and removed; the profile list read from the registry.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/utf8.h"
#include "base/win32_owners.h"
#include "freshness/seqenv.h"
#include "killswitch/lift.h"
#include "killswitch/upgradeblock.h"
#include "test_tempdir.h"

namespace {

namespace fs = std::filesystem;

const std::string kRecord = R"({"version":1,"enabled":true,"activation":"Always"})";

// Gives path the owner sid; whether the system allowed it.
bool setOwner(const std::string& path, const char* sid) {
  base::win::UniqueLocal<void> psid;
  if (!ConvertStringSidToSidW(base::utf8::Widen(sid).c_str(), reinterpret_cast<PSID*>(psid.put())))
    return false;
  std::wstring p = base::utf8::Widen(path);
  return SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, psid.get(), nullptr,
                               nullptr, nullptr) == ERROR_SUCCESS;
}

std::string ownerOf(const std::string& path) {
  auto obs = freshness::ObserveSeqFile(path);
  return obs ? obs->Owner : "(" + obs.error().message() + ")";
}

TEST(IntentOnWindows, WrittenReplacedRefusedAndRemovedForReal) {
  testutil::TempDir tmp;
  const std::string pd = tmp.path();
  const syspaths::PathSource programData = [pd]() -> base::Result<std::string> { return pd; };
  const std::string state = pd + "\\Kestrova\\state";
  const std::string file = state + "\\killswitch-intent.json";
  ASSERT_TRUE(CreateDirectoryW(base::utf8::Widen(pd + "\\Kestrova").c_str(), nullptr));

  // The state folder is created (users may read) and the intent written.
  base::Error err = killswitch::writeAlwaysIntentUnder(*host::NativeFileSystem(), programData);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::ReadFile(fs::path(base::utf8::Widen(file))), kRecord);

  // Where the system keeps owners (Windows; Wine stores none and reports its user as
  // the owner of every file), a file that Administrators own is replaced.
  auto plant = [&](const char* text) {
    std::ofstream(fs::path(base::utf8::Widen(file)), std::ios::binary | std::ios::trunc) << text;
  };
  plant("stale");
  const bool ownersKept = setOwner(file, "S-1-5-32-544") && ownerOf(file) == "S-1-5-32-544";
  if (ownersKept) {
    err = killswitch::writeAlwaysIntentUnder(*host::NativeFileSystem(), programData);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(testutil::ReadFile(fs::path(base::utf8::Widen(file))), kRecord);
  }

  // A file that a normal user owns is left alone.
  plant("planted");
  if (ownersKept) {
    ASSERT_TRUE(setOwner(file, "S-1-5-21-1-2-3-1001"));
  }
  const std::string owner = ownerOf(file);
  ASSERT_TRUE(owner != "S-1-5-18" && owner != "S-1-5-32-544")
      << "the file still belongs to " << owner << ": no normal owner can be given to it here";
  err = killswitch::writeAlwaysIntentUnder(*host::NativeFileSystem(), programData);
  EXPECT_TRUE(base::Is(err, killswitch::ErrIntentNotTrusted)) << err.message();
  EXPECT_EQ(err.message(), "the existing kill-switch intent file is not trusted: " + file +
                               " (reparse=false owner=\"" + owner + "\")");
  EXPECT_EQ(testutil::ReadFile(fs::path(base::utf8::Widen(file))), "planted");
  for (const auto& e : fs::directory_iterator(fs::path(base::utf8::Widen(state)))) {
    EXPECT_EQ(e.path().filename().string(), "killswitch-intent.json") << "no temporary file is left";
  }

  std::vector<std::string> lines;
  killswitch::removeKSIntentUnder(
      *host::NativeFileSystem(), [&](const std::string& l) { lines.push_back(l); }, pd);
  EXPECT_FALSE(fs::exists(fs::path(base::utf8::Widen(file))));
  EXPECT_EQ(lines, std::vector<std::string>{"[uninstall] removed the kill-switch intent " + file});
}

TEST(IntentOnWindows, AnUnresolvedProgramDataIsReturned) {
  base::Error err = killswitch::writeAlwaysIntentUnder(
      *host::NativeFileSystem(),
      []() -> base::Result<std::string> { return base::New("known folder unavailable"); });
  EXPECT_EQ(err.message(), "resolve ProgramData: known folder unavailable");
}

TEST(ProfileListOnWindows, TheRegistrysProfilesGiveSettingsPaths) {
  std::vector<std::string> lines;
  killswitch::ProfileListing list = killswitch::systemProfileListing();
  ASSERT_FALSE(list.openErr) << list.openErr.message();
  std::vector<std::string> paths =
      killswitch::ProfileSettingsPaths([&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(list.names.empty());
  for (const auto& p : paths) {
    const std::string tail = "\\AppData\\Local\\Kestrova\\settings.json";
    EXPECT_TRUE(p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) << p;
    // A profile without the app's folder is no news.
    killswitch::ReadSettingsFile(p, [&](const std::string& l) { lines.push_back(l); });
  }
  EXPECT_TRUE(lines.empty());
}

}  // namespace
