// The POSIX binding's own promises: drive paths land under its root, POSIX paths
// are used as they are, and UNC and device paths are refused with a clear error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/syserr.h"
#include "host/fs.h"

namespace {

// Creates files through a drive-mapping file system, then checks the outcome from outside it by
// reading the Unix path where the data should be. SetUp gives each test a fresh temporary
// directory and maps the drives onto it, so drive C becomes the subdirectory C, which a test has
// to make with Mkdir before it can put files there. TearDown removes the whole tree through the
// native file system.
class MappedFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/kv-hostfs-map-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs = host::MappedFileSystem(root);
  }
  void TearDown() override { EXPECT_FALSE(host::NativeFileSystem()->RemoveAll(root)); }

  static std::string slurp(const std::string& unixPath) {
    std::ifstream in(unixPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty file sets failbit on ss, not on in, so it gives "" and stays distinct from a file
    // that did not open.
    return in ? ss.str() : "<missing>";
  }

  std::string root;
  std::shared_ptr<host::FileSystem> fs;
};

TEST_F(MappedFileSystem, DrivePathsLandUnderTheRoot) {
  // Either case of the drive letter must reach the same directory C, or the next Mkdir would have
  // no parent.
  ASSERT_FALSE(fs->Mkdir("c:\\"));
  ASSERT_FALSE(fs->Mkdir("C:\\Program Files"));
  auto f = fs->Create("c:/Program Files/Setup.log", host::CreateMode::Exclusive);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE((*f)->Write("line").ok());
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(slurp(root + "/C/Program Files/Setup.log"), "line");
  // Components keep their case: the mapped drive is as case-sensitive as Linux.
  EXPECT_TRUE(base::Is(fs->Lstat("C:\\program files\\Setup.log").error(), base::ErrNotExist));

  // A path without a drive is a POSIX path, wherever the root is.
  std::string posix = root + "/C/Program Files/Setup.log";
  auto st = fs->Lstat(posix);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->name, "Setup.log");
  EXPECT_EQ(st->size, 4u);
}

TEST_F(MappedFileSystem, RefusesUncAndDevicePaths) {
  for (const std::string p : {"\\\\host\\share\\x", "\\\\?\\C:\\x", "C:relative"}) {
    base::Error err = fs->Mkdir(p);
    EXPECT_TRUE(base::Is(err, host::ErrUnsupportedPath)) << p;
    EXPECT_EQ(err.message(), "mkdir " + p + ": UNC, device and drive-relative paths are not supported");
  }
  auto f = fs->Open("\\\\host\\share\\x");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(),
            "open \\\\host\\share\\x: UNC, device and drive-relative paths are not supported");
}

TEST_F(MappedFileSystem, NulInAPathIsRefusedNotCutShort) {
  ASSERT_FALSE(fs->Mkdir("C:\\"));
  // The length of 6 keeps the NUL and the b; without it the string would end at C:\a.
  std::string p("C:\\a\0b", 6);
  auto f = fs->Create(p, host::CreateMode::Truncate);
  EXPECT_FALSE(f.ok());
  // Had the path been cut at the NUL, an empty file would be here and slurp would return "".
  EXPECT_EQ(slurp(root + "/C/a"), "<missing>");
}

TEST_F(MappedFileSystem, NativeIsRootedAtSlash) {
  std::string p = root + "/native.txt";
  auto f = host::NativeFileSystem()->Create(p, host::CreateMode::Exclusive);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_FALSE((*f)->Close());
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
}

TEST_F(MappedFileSystem, ReportsDevicesAsNotRegular) {
  std::string fifo = root + "/fifo";
  // A FIFO can be made without root rights, unlike a device node.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto st = fs->Lstat(fifo);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(st->IsRegular());
  EXPECT_EQ(st->attributes, host::kAttrDevice);
}

}  // namespace
