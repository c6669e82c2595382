// The setup log opener on real files (the mapped file system in a temporary
// directory): rotation, refusals of links and non-files, and name checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fmt.h"
#include "base/syserr.h"
#include "securefolders/adminlog.h"
#include "securefolders/securedir.h"
#include "test_tempdir.h"

namespace {

namespace stdfs = std::filesystem;

const std::string kDir = "C:\\Program Files\\Kestrova.logs";
const std::string kLog = kDir + "\\setup.log";

// Runs OpenAdminLog against a temporary directory that stands in for the C: drive. Tests plant
// files, folders and links through std::filesystem, call open(), then look at the real directory
// for the effects.
class AdminLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log folder's parent alone is made here. The folder itself is left to the creator, and
    // MkdirPlain would fail with ErrNotExist if the parent were missing.
    stdfs::create_directories(root() / "C" / "Program Files");
    fs = host::MappedFileSystem(tmp.path());
  }
  stdfs::path root() const { return stdfs::path(tmp.path()); }
  stdfs::path logsDir() const { return root() / "C" / "Program Files" / "Kestrova.logs"; }

  // Reads the mkdir member at the time of the call, so a test can swap in another creator between
  // two opens.
  base::Result<std::unique_ptr<host::File>> open() {
    return securefolders::OpenAdminLog(*fs, mkdir, kDir, "setup.log");
  }

  // Declared before fs and therefore destroyed after it, so the directory outlives the file system
  // mapped onto it.
  testutil::TempDir tmp;
  std::shared_ptr<host::FileSystem> fs;
  std::vector<std::pair<std::string, bool>> mkdirCalls;
  // Records the call before creating the folder, so even a refused creation is counted. The lambda
  // reads fs through this when it runs, which is why it may be set up before SetUp fills fs.
  securefolders::MkdirAdminFunc mkdir = [this](const std::string& p, bool usersRead) {
    mkdirCalls.emplace_back(p, usersRead);
    return securefolders::MkdirPlain(*fs, p);
  };
};

// The first open finds nothing to rotate, the second moves "first run" to setup.log.1, and the
// third puts "second run" in its place. No setup.log.2 may appear.
TEST_F(AdminLog, EachOpenKeepsExactlyOneEarlierGeneration) {
  for (const char* text : {"first run\n", "second run\n", "third run\n"}) {
    auto f = open();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->Write(text));
    // Close returns an error that tests true on failure, hence ASSERT_FALSE. Closing inside the
    // loop means the next open rotates a finished file.
    ASSERT_FALSE((*f)->Close());
  }
  EXPECT_EQ(testutil::ReadFile(logsDir() / "setup.log"), "third run\n");
  EXPECT_EQ(testutil::ReadFile(logsDir() / "setup.log.1"), "second run\n");
  EXPECT_FALSE(stdfs::exists(logsDir() / "setup.log.2"));
  ASSERT_FALSE(mkdirCalls.empty());
  EXPECT_EQ(mkdirCalls[0], std::make_pair(kDir, true));  // users may read the setup log
}

TEST_F(AdminLog, RefusesToOpenThroughAnythingButAPlainFile) {
  stdfs::create_directories(logsDir());
  stdfs::create_directories(root() / "elsewhere");
  std::ofstream(root() / "elsewhere" / "target.txt") << "keep";

  // The variants are a real folder, a link to a file and a link to a folder, each under the log's
  // own name.
  for (int variant = 0; variant < 3; ++variant) {
    // Clears the previous variant. remove_all deletes a link itself and not what it points to, so
    // the target file survives, and a missing name is no error on the first pass.
    stdfs::remove_all(logsDir() / "setup.log");
    if (variant == 0) stdfs::create_directory(logsDir() / "setup.log");
    if (variant == 1) stdfs::create_symlink(root() / "elsewhere" / "target.txt", logsDir() / "setup.log");
    if (variant == 2) stdfs::create_directory_symlink(root() / "elsewhere", logsDir() / "setup.log");
    auto f = open();
    ASSERT_FALSE(f) << variant;
    // The message quotes the path with its backslashes doubled, so each separator takes four in
    // this literal.
    EXPECT_EQ(
        f.error().message(),
        "\"C:\\\\Program Files\\\\Kestrova.logs\\\\setup.log\" exists and is not a regular file; refusing to "
        "open through it");
    EXPECT_FALSE(stdfs::exists(logsDir() / "setup.log.1")) << "nothing was rotated";
  }
  // An open that followed the file link and truncated it would have lost this text.
  EXPECT_EQ(testutil::ReadFile(root() / "elsewhere" / "target.txt"), "keep");
}

// With a log to rotate, the older generation's name is judged too: a link or folder
// there is refused before anything is moved or deleted.
TEST_F(AdminLog, RefusesToRotateOntoAnythingButAPlainFile) {
  stdfs::create_directories(logsDir());
  stdfs::create_directories(root() / "elsewhere");
  std::ofstream(root() / "elsewhere" / "target.txt") << "keep";

  // Here the variants sit at setup.log.1: a link to a file, a link to a folder, then a real
  // folder.
  for (int variant = 0; variant < 3; ++variant) {
    stdfs::remove_all(logsDir() / "setup.log.1");
    // Written afresh on each pass, because the older name is judged when there is a log to move
    // onto it.
    std::ofstream(logsDir() / "setup.log", std::ios::trunc) << "last run";
    if (variant == 0) stdfs::create_symlink(root() / "elsewhere" / "target.txt", logsDir() / "setup.log.1");
    if (variant == 1) stdfs::create_directory_symlink(root() / "elsewhere", logsDir() / "setup.log.1");
    if (variant == 2) stdfs::create_directory(logsDir() / "setup.log.1");
    auto f = open();
    ASSERT_FALSE(f) << variant;
    EXPECT_EQ(
        f.error().message(),
        "\"C:\\\\Program Files\\\\Kestrova.logs\\\\setup.log.1\" exists and is not a regular file; refusing "
        "to open through it");
    EXPECT_EQ(testutil::ReadFile(logsDir() / "setup.log"), "last run") << "nothing was rotated";
  }
  EXPECT_EQ(testutil::ReadFile(root() / "elsewhere" / "target.txt"), "keep");
}

TEST_F(AdminLog, ALinkedLogFolderIsRefused) {
  stdfs::create_directories(root() / "elsewhere");
  stdfs::create_directory_symlink(root() / "elsewhere", logsDir());

  // The production creators refuse it already...
  auto f = open();
  // This refusal comes from MkdirPlain, whose message ends in "(reparse point?)".
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "\"C:\\\\Program Files\\\\Kestrova.logs\" is not a plain directory (reparse point?)");

  // ...and plainDir refuses it even after a creator that let it through.
  mkdir = [](const std::string&, bool) { return base::Error::success(); };
  f = open();
  ASSERT_FALSE(f);
  // Without the "(reparse point?)" ending, the message shows that the second check spoke and not
  // the creator.
  EXPECT_EQ(f.error().message(), "\"C:\\\\Program Files\\\\Kestrova.logs\" is not a plain directory");
  // Neither attempt left a log file behind the link.
  EXPECT_TRUE(stdfs::is_empty(root() / "elsewhere"));
}

TEST_F(AdminLog, PlainDirReportsWhatItFinds) {
  stdfs::create_directories(root() / "C" / "d");
  std::ofstream(root() / "C" / "file") << "x";
  // An empty error means a plain directory was found.
  EXPECT_FALSE(securefolders::plainDir(*fs, "C:\\d"));
  EXPECT_EQ(securefolders::plainDir(*fs, "C:\\file").message(), "\"C:\\\\file\" is not a plain directory");
  // A missing path keeps ErrNotExist, so a caller can tell it from a path of the wrong kind.
  base::Error missing = securefolders::plainDir(*fs, "C:\\missing");
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist)) << missing.message();
}

TEST_F(AdminLog, FolderCreatorErrorsComeBackUnchanged) {
  base::Error denied = base::New("access is denied");
  mkdir = [&](const std::string&, bool) { return denied; };
  auto f = open();
  ASSERT_FALSE(f);
  // The creator's error is compared as a whole, so no folder name or other context may be added on
  // the way.
  EXPECT_EQ(f.error(), denied);
}

TEST_F(AdminLog, BadNamesAreRefusedBeforeAnythingIsTouched) {
  // Besides the empty and dot names, these hold a slash, a backslash or a colon, any of which
  // could make the joined path mean something other than a file directly in the log folder.
  for (const std::string name : {"", ".", "..", "a/b", "a\\b", "c:setup.log", "..\\setup.log"}) {
    auto f = securefolders::OpenAdminLog(*fs, mkdir, kDir, name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().message(), base::Sprintf("invalid log name %q", name));
  }
  // No call to the creator shows that the name is checked before the folder is made.
  EXPECT_TRUE(mkdirCalls.empty());
  EXPECT_FALSE(stdfs::exists(logsDir()));
}

TEST_F(AdminLog, MkdirPlainAcceptsAnExistingFolderAndRefusesOthers) {
  EXPECT_FALSE(securefolders::MkdirPlain(*fs, "C:\\new"));
  EXPECT_TRUE(stdfs::is_directory(root() / "C" / "new"));
  // A second call on the same path succeeds, which lets every open call the creator without
  // looking first.
  EXPECT_FALSE(securefolders::MkdirPlain(*fs, "C:\\new"));
  std::ofstream(root() / "C" / "file") << "x";
  EXPECT_EQ(securefolders::MkdirPlain(*fs, "C:\\file").message(),
            "\"C:\\\\file\" is not a plain directory (reparse point?)");
  // One level is made at a time; a missing parent is reported and not created.
  base::Error noParent = securefolders::MkdirPlain(*fs, "C:\\missing\\child");
  EXPECT_TRUE(base::Is(noParent, base::ErrNotExist)) << noParent.message();
}

}  // namespace
