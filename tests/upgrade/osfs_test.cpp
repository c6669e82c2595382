// The engine on real files through the host file system: an upgrade that parks the
// previous install and a Restore that puts it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/scratch_fs.h"
#include "upgrade/swap.h"

namespace {

namespace fs = std::filesystem;

// The parent directories are made first because an ofstream creates a file but no missing folder.
// The stream is a temporary, so it is flushed and closed at the end of its statement and the
// engine never meets a half-written or still open file.
void write(const std::string& hostPath, const std::string& data) {
  fs::create_directories(fs::path(hostPath).parent_path());
  std::ofstream(hostPath, std::ios::binary) << data;
}

TEST(OSFS, UpgradeParksThePreviousInstallAndRestorePutsItBack) {
  testutil::ScratchFS s;
  write(s.Host("K\\kestrovad.exe"), "P");
  write(s.Host("K\\app\\Kestrova.exe"), "P");
  write(s.Host("K.staging\\kestrovad.exe"), "N");
  write(s.Host("K.staging\\engines\\e.exe"), "N");
  // A leftover backup occupies the path where the previous install is to be parked, so the upgrade
  // has to clear it before its rename can succeed.
  fs::create_directories(s.Host("K.old\\stale"));
  base::FakeClock clock;
  upgrade::Env env;
  env.FS = std::make_shared<upgrade::OSFS>(s.shared());
  env.Clock = &clock;
  std::vector<std::string> log;
  env.Logf = [&](const std::string& line) { log.push_back(line); };

  auto kept = upgrade::Upgrade(s.Win("K.staging"), s.Win("K"), s.Win("K.old"), true, env);

  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, s.Win("K.old"));
  EXPECT_EQ(testutil::ReadFile(s.Host("K\\kestrovad.exe")), "N");
  EXPECT_EQ(testutil::ReadFile(s.Host("K\\engines\\e.exe")), "N");
  EXPECT_EQ(testutil::ReadFile(s.Host("K.old\\app\\Kestrova.exe")), "P");
  EXPECT_FALSE(fs::exists(s.Host("K.old\\stale")));
  EXPECT_FALSE(fs::exists(s.Host("K.staging")));

  // A base::Error is true when it holds a failure, so ASSERT_FALSE demands success here. The path
  // that Upgrade returned is the one handed to Restore.
  ASSERT_FALSE(upgrade::Restore(s.Win("K"), *kept, env));
  EXPECT_EQ(testutil::ReadFile(s.Host("K\\kestrovad.exe")), "P");
  // Only the new install had engines, so its absence shows that the old tree replaced the new one
  // and was not merged into it.
  EXPECT_FALSE(fs::exists(s.Host("K\\engines")));
  EXPECT_FALSE(fs::exists(s.Host("K.old")));
  EXPECT_FALSE(fs::exists(s.Host("K.failed")));
}

TEST(OSFS, StatReadDirAndRename) {
  testutil::ScratchFS s;
  write(s.Host("d\\b.txt"), "b");
  write(s.Host("d\\a.txt"), "a");
  fs::create_directories(s.Host("d\\c"));
  write(s.Host("d\\c\\x"), "x");
  upgrade::OSFS osfs(s.shared());

  // A missing path is an answer and not a failure: the Result holds a value whose exists is false.
  auto missing = osfs.Stat(s.Win("none"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->exists);
  auto dir = osfs.Stat(s.Win("d"));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->exists && dir->isDir);
  auto file = osfs.Stat(s.Win("d\\a.txt"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->exists && !file->isDir);

  auto names = osfs.ReadDir(s.Win("d"));
  ASSERT_TRUE(names);
  // ElementsAre also checks the order: b.txt was written before a.txt, yet a.txt must come first.
  // The directory c is listed by its bare name, and the nested x does not appear.
  EXPECT_THAT(*names, testing::ElementsAre("a.txt", "b.txt", "c"));

  // A file is replaced; a directory in the way is not.
  ASSERT_FALSE(osfs.Rename(s.Win("d\\a.txt"), s.Win("d\\b.txt")));
  EXPECT_EQ(testutil::ReadFile(s.Host("d\\b.txt")), "a");
  EXPECT_TRUE(osfs.Rename(s.Win("d\\b.txt"), s.Win("d\\c")));
  EXPECT_TRUE(osfs.Remove(s.Win("d\\c")));  // not empty
  EXPECT_FALSE(osfs.RemoveAll(s.Win("d")));
  EXPECT_FALSE(osfs.RemoveAll(s.Win("d")));  // missing is no error
  // Mkdir makes one level only, so it must fail while the parent is missing.
  EXPECT_TRUE(osfs.Mkdir(s.Win("none\\sub")));
}

}  // namespace
