// The file list for the Restart Manager on real files: modules first, both caps, the
// extension rule, the time limit, and folders that are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/fmt.h"
#include "fakes/scratch_fs.h"
#include "processes/holders.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void touch(const testutil::ScratchFS& s, const std::string& rel) {
  fs::create_directories(fs::path(s.Host(rel)).parent_path());
  std::ofstream(s.Host(rel), std::ios::binary) << "x";
}

// Thousands of files take seconds to create under Wine; the caps are the same logic on
// both targets, and the walk on real Windows folders is covered by the small cases.
#ifndef _WIN32
std::vector<std::string> numbered(const testutil::ScratchFS& s, const char* format, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(s.Win(base::Sprintf(format, i)));
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CollectFiles, ModulesStopTheWalkAtTheCap) {
  testutil::ScratchFS s;
  for (int i = 0; i < 1500; ++i) touch(s, base::Sprintf("K\\m%04d.exe", i));
  touch(s, "K\\a.txt");
  touch(s, "K\\z.txt");
  base::FakeClock clock;
  EXPECT_EQ(processes::collectFiles(s.fs(), clock, s.Win("K")), numbered(s, "K\\m%04d.exe", 0, 1000));
}

// The modules are found last in the walk and still come first; the data files fill
// what is left of the thousand.
TEST(CollectFiles, ModulesFirstThenDataUpToTheCap) {
  testutil::ScratchFS s;
  for (int i = 0; i < 2000; ++i) touch(s, base::Sprintf("K\\d%04d.dat", i));
  for (int i = 0; i < 10; ++i) touch(s, base::Sprintf("K\\sub\\e%d.exe", i));
  base::FakeClock clock;
  EXPECT_EQ(processes::collectFiles(s.fs(), clock, s.Win("K")),
            concat(numbered(s, "K\\sub\\e%d.exe", 0, 10), numbered(s, "K\\d%04d.dat", 0, 990)));
}
#endif

TEST(CollectFiles, ExtensionOfTheLastElementOnly) {
  testutil::ScratchFS s;
  for (const char* f : {"K\\noext", "K\\x.dll\\inner", "K\\UPPER.DLL", "K\\y.OcX", "K\\drv.sys", "K\\a.txt",
                        "K\\b.exe.txt", "K\\.exe"}) {
    touch(s, f);
  }
  base::FakeClock clock;
  EXPECT_THAT(processes::collectFiles(s.fs(), clock, s.Win("K")),
              testing::ElementsAre(s.Win("K\\.exe"), s.Win("K\\UPPER.DLL"), s.Win("K\\drv.sys"),
                                   s.Win("K\\y.OcX"), s.Win("K\\a.txt"), s.Win("K\\b.exe.txt"),
                                   s.Win("K\\noext"), s.Win("K\\x.dll\\inner")));
}

// A file system whose folder listings take time on a fake clock and fail for chosen
// folders.
class SlowFS : public host::FileSystem {
 public:
  SlowFS(host::FileSystem& fs, base::FakeClock& clock, base::Duration perList,
         std::set<std::string> unreadable)
      : fs_(fs), clock_(clock), perList_(perList), unreadable_(std::move(unreadable)) {}
  base::Result<std::vector<host::FileInfo>> ReadDir(const std::string& path) override {
    clock_.Advance(perList_);
    if (unreadable_.count(path)) return base::New("readdir " + path + ": access denied");
    return fs_.ReadDir(path);
  }
  base::Result<host::FileInfo> Lstat(const std::string& p) override { return fs_.Lstat(p); }
  base::Result<host::FileInfo> Stat(const std::string& p) override { return fs_.Stat(p); }
  base::Error Mkdir(const std::string& p) override { return fs_.Mkdir(p); }
  base::Error Remove(const std::string& p) override { return fs_.Remove(p); }
  base::Error RemoveAll(const std::string& p) override { return fs_.RemoveAll(p); }
  base::Error Rename(const std::string& f, const std::string& t) override { return fs_.Rename(f, t); }
  base::Result<std::unique_ptr<host::File>> Create(const std::string& p, host::CreateMode m) override {
    return fs_.Create(p, m);
  }
  base::Result<std::unique_ptr<host::File>> Open(const std::string& p) override { return fs_.Open(p); }

 private:
  host::FileSystem& fs_;
  base::FakeClock& clock_;
  base::Duration perList_;
  std::set<std::string> unreadable_;
};

TEST(CollectFiles, StopsAfterFiveSecondsAndSkipsUnreadableFolders) {
  testutil::ScratchFS s;
  for (const char* f : {"K\\a\\x.exe", "K\\b\\y.exe", "K\\c\\z.exe"}) touch(s, f);
  base::FakeClock clock;

  // Listings at 0s, 2s and 4s fit in the five seconds; the fourth ends at 6s.
  SlowFS slow(s.fs(), clock, 2s, {});
  EXPECT_THAT(processes::collectFiles(slow, clock, s.Win("K")), testing::ElementsAre(s.Win("K\\a\\x.exe")));

  SlowFS broken(s.fs(), clock, 0s, {s.Win("K\\b")});
  EXPECT_THAT(processes::collectFiles(broken, clock, s.Win("K")),
              testing::ElementsAre(s.Win("K\\a\\x.exe"), s.Win("K\\c\\z.exe")));
}

TEST(CollectFiles, MissingFolderGivesNothing) {
  testutil::ScratchFS s;
  base::FakeClock clock;
  EXPECT_TRUE(processes::collectFiles(s.fs(), clock, s.Win("none")).empty());
}

#ifndef _WIN32  // Wine creates no links (TOOLCHAIN.md); the mapped binding reports them.
TEST(CollectFiles, LinkedFolderIsNotEntered) {
  testutil::ScratchFS s;
  touch(s, "K\\a.exe");
  touch(s, "elsewhere\\b.exe");
  fs::create_directory_symlink(s.Host("elsewhere"), s.Host("K\\link"));
  base::FakeClock clock;
  EXPECT_THAT(processes::collectFiles(s.fs(), clock, s.Win("K")), testing::ElementsAre(s.Win("K\\a.exe")));
}
#endif

}  // namespace
