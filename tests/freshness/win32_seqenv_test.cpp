// What the state folder's observer learns on Windows (and under Wine): plain files
// with owner and capped data, directories, hard links, missing entries, and files
// behind a link, which are never trusted.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "freshness/seqenv.h"
#include "securefolders/securedir.h"
#include "securefolders/shareddirs.h"
#include "syspaths/trusted.h"
#include "test_tempdir.h"

namespace {

using freshness::FileObservation;

bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(std::filesystem::path(base::utf8::Widen(path)), std::ios::binary) << data;
}

FileObservation observe(const std::string& path) {
  auto obs = freshness::ObserveSeqFile(path);
  EXPECT_TRUE(obs) << path << ": " << obs.error().message();
  return obs ? *obs : FileObservation{};
}

TEST(ObserveSeqFile, PlainFilesDirectoriesLinksAndMissingEntries) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  writeFile(dir + "\\update-seq.json", R"({"v":1,"seq":{"a/b":5}})");
  writeFile(dir + "\\big.json", std::string(5000, 'x'));
  writeFile(dir + "\\linked.json", "{}");
  ASSERT_TRUE(CreateHardLinkW(base::utf8::Widen(dir + "\\second-name.json").c_str(),
                              base::utf8::Widen(dir + "\\linked.json").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(base::utf8::Widen(dir + "\\adir").c_str(), nullptr));

  FileObservation plain = observe(dir + "\\update-seq.json");
  EXPECT_TRUE(plain.Exists);
  EXPECT_FALSE(plain.NotPlain);
  EXPECT_EQ(plain.Data, R"({"v":1,"seq":{"a/b":5}})");
  EXPECT_EQ(plain.Owner.rfind("S-1-", 0), 0u) << plain.Owner;  // a SID string

  FileObservation big = observe(dir + "\\big.json");
  EXPECT_EQ(big.Data.size(), 4097u);  // one byte over the cap: recognisably too large
  EXPECT_FALSE(big.NotPlain);

  for (const char* notPlain : {"\\adir", "\\linked.json", "\\second-name.json"}) {
    FileObservation o = observe(dir + notPlain);
    EXPECT_TRUE(o.Exists) << notPlain;
    EXPECT_TRUE(o.NotPlain) << notPlain;
    EXPECT_TRUE(o.Data.empty() && o.Owner.empty()) << notPlain << ": nothing is read from it";
  }

  FileObservation missing = observe(dir + "\\none.json");
  EXPECT_FALSE(missing.Exists);
  EXPECT_FALSE(missing.NotPlain);

  // The folder itself must exist for the reparse check of folder and parent.
  auto noFolder = freshness::ObserveSeqFile(dir + "\\no-folder\\update-seq.json");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message().rfind("attributes of " + dir + "\\no-folder: ", 0), 0u)
      << noFolder.error().message();
}

// A Unix symbolic link made inside drive_c, which Wine reports as a reparse point.
class UnixLinkInDriveC : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onWine())
      GTEST_SKIP() << "needs Wine: a Unix symbolic link inside drive_c stands for a reparse point";
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix || !*prefix) GTEST_SKIP() << "WINEPREFIX is not set, so the prefix's drive_c cannot be found";
    unixRoot_ = std::string(prefix) + "/drive_c/kvlink-" + std::to_string(std::random_device{}());
    std::string winRoot = "C:\\" + base::winpath::Base(unixRoot_);
    ASSERT_TRUE(CreateDirectoryW(base::utf8::Widen(winRoot).c_str(), nullptr));
    real_ = winRoot + "\\real";
    link_ = winRoot + "\\link";
    ASSERT_TRUE(CreateDirectoryW(base::utf8::Widen(real_).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(base::utf8::Widen(real_ + "\\state").c_str(), nullptr));
    writeFile(real_ + "\\state\\update-seq.json", R"({"v":1,"seq":{"a/b":5}})");
    // Wine starts Unix programs without a handle to wait on: wait for the folder to
    // change until the link is there.
    base::win::UniqueChangeNotification changed(
        FindFirstChangeNotificationW(base::utf8::Widen(winRoot).c_str(), FALSE,
                                     FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_FILE_NAME));
    ASSERT_TRUE(changed);
    ASSERT_TRUE(unix({"/bin/ln", "-s", "real", unixRoot_ + "/link"}));
    DWORD a = GetFileAttributesW(base::utf8::Widen(link_).c_str());
    for (int i = 0; i < 10 && a == INVALID_FILE_ATTRIBUTES; ++i) {
      if (WaitForSingleObject(changed.get(), 10000) != WAIT_OBJECT_0) break;
      a = GetFileAttributesW(base::utf8::Widen(link_).c_str());
      FindNextChangeNotification(changed.get());
    }
    changed.reset();
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << "the link did not appear";
    ASSERT_TRUE(a & FILE_ATTRIBUTE_REPARSE_POINT) << base::Sprintf("attributes %x", a);
  }
  void TearDown() override {
    if (!unixRoot_.empty()) unix({"/bin/rm", "-rf", unixRoot_});
  }
  // Starts a Unix program through the Z: drive; whether it started.
  static bool unix(const std::vector<std::string>& argv) {
    std::wstring cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + (L"\"" + base::utf8::Widen(a) + L"\"");
    std::wstring exe = L"Z:" + base::utf8::Widen(base::winpath::FromSlash(argv[0]));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return false;
    base::win::UniqueHandle process(pi.hProcess), thread(pi.hThread);  // not waited for
    return true;
  }
  std::string unixRoot_, real_, link_;
};

TEST_F(UnixLinkInDriveC, IsRefusedAsAReparsePoint) {
  EXPECT_TRUE(*syspaths::AnyReparseOnPath(link_));
  EXPECT_TRUE(*syspaths::AnyReparseOnPath(link_ + "\\state"));  // the parent is the link
  EXPECT_FALSE(*syspaths::AnyReparseOnPath(real_ + "\\state"));

  // The same file, reached through the link, is never trusted or read.
  FileObservation direct = observe(real_ + "\\state\\update-seq.json");
  EXPECT_FALSE(direct.NotPlain);
  FileObservation behind = observe(link_ + "\\state\\update-seq.json");
  EXPECT_TRUE(behind.Exists);
  EXPECT_TRUE(behind.NotPlain);
  EXPECT_TRUE(behind.Data.empty());
  FileObservation missingBehind = observe(link_ + "\\state\\other.json");
  EXPECT_FALSE(missingBehind.Exists);
  EXPECT_TRUE(missingBehind.NotPlain);

  // No folder is secured, and no sequence is written, through the link.
  EXPECT_EQ(securefolders::MkdirAdminWindows(link_, true).message(),
            base::Sprintf("%q is not a plain directory (reparse point?)", link_));
  EXPECT_EQ(securefolders::EnsureSharedLogsDir(link_ + "\\logs").message(),
            base::Sprintf("Kestrova folder %q: %q is not a plain directory (reparse point?)", link_, link_));
  EXPECT_EQ(GetFileAttributesW(base::utf8::Widen(real_ + "\\logs").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(freshness::CommitSeq(*host::NativeFileSystem(), link_, freshness::ObserveSeqFile, "a", "b", 9)
                .message(),
            "update sequence: " + link_ + " is not a plain directory (link or reparse point)");
}

}  // namespace
