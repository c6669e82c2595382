// The setup log on real files: where it lands, what the logger writes to, and the
// silent fallback to standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "securefolders/securedir.h"
#include "setup/setuplog.h"
#include "string_writer.h"
#include "test_tempdir.h"

namespace {

namespace stdfs = std::filesystem;

// Runs the log set-up against a temporary directory that stands for the root of the mapped file
// system, with drive C as its subfolder. Two in-memory writers show where a printed line went: the
// logger starts out on `before`, and `errOut` takes the place of standard error. A successful
// set-up moves the logger off `before`, while a failed one leaves it there, so each outcome can be
// read from the two texts and the files on disk.
class SetupFileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(stdfs::path(tmp.path()) / "C" / "Program Files");
    fs = host::MappedFileSystem(tmp.path());
  }
  stdfs::path logsDir() const { return stdfs::path(tmp.path()) / "C" / "Program Files" / "Kestrova.logs"; }

  static syspaths::PathSource pf(std::string p) {
    return [p]() -> base::Result<std::string> { return p; };
  }

  testutil::TempDir tmp;
  std::shared_ptr<host::FileSystem> fs;
  // The lambda reads fs when it is called, not when it is built, so it works although SetUp
  // assigns fs later. The bool is ignored.
  securefolders::MkdirAdminFunc mkdir = [this](const std::string& p, bool) {
    return securefolders::MkdirPlain(*fs, p);
  };
  std::shared_ptr<testutil::StringWriter> before = std::make_shared<testutil::StringWriter>();
  std::shared_ptr<testutil::StringWriter> errOut = std::make_shared<testutil::StringWriter>();
  base::Logger log{before, base::LogPrefix::None};
};

TEST_F(SetupFileLog, LinesGoToTheLogBesideTheInstallDirAndToStandardError) {
  stdfs::create_directories(logsDir());  // an existing folder is reused
  std::ofstream(logsDir() / "setup.log") << "previous run\n";
  // The trailing backslash must not change the result: the log still lands in Kestrova.logs beside
  // Kestrova.
  setup::SetupFileLog(log, *fs, pf("C:\\Program Files\\"), mkdir, errOut);
  log.Print("[install] one line");
  EXPECT_EQ(testutil::ReadFile(logsDir() / "setup.log"), "[install] one line\n");
  // The old log is moved to setup.log.1 and the new one starts empty, rather than being appended
  // to.
  EXPECT_EQ(testutil::ReadFile(logsDir() / "setup.log.1"), "previous run\n");
  EXPECT_EQ(errOut->text, "[install] one line\n");
  EXPECT_EQ(before->text, "");
}

TEST_F(SetupFileLog, WhenTheLogCannotBeOpenedTheLoggerIsLeftAlone) {
  // Program Files cannot be resolved.
  setup::SetupFileLog(
      log, *fs, []() -> base::Result<std::string> { return base::New("Element not found."); }, mkdir, errOut);
  log.Print("a");
  // setup.log is a directory.
  stdfs::create_directories(logsDir() / "setup.log");
  setup::SetupFileLog(log, *fs, pf("C:\\Program Files"), mkdir, errOut);
  log.Print("b");
  // Both lines reach the original writer in order, so neither failure leaves the logger half
  // switched.
  EXPECT_EQ(before->text, "a\nb\n");
  EXPECT_EQ(errOut->text, "");
  EXPECT_TRUE(stdfs::is_directory(logsDir() / "setup.log"));
}

TEST_F(SetupFileLog, TheEnvironmentOverrideIsNeverConsulted) {
  setenv("KESV_INSTALL_DIR", "C:\\Elsewhere", 1);
  setup::SetupFileLog(log, *fs, pf("C:\\Program Files"), mkdir, errOut);
  // Unset before the checks, so the variable cannot leak into later tests in this process.
  unsetenv("KESV_INSTALL_DIR");
  log.Print("x");
  EXPECT_TRUE(stdfs::exists(logsDir() / "setup.log"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(tmp.path()) / "C" / "Elsewhere.logs"));
}

}  // namespace
