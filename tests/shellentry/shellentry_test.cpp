// The uninstall entry's values and their writing, the size walk, the shortcut folders
// and the shared logs folder, over fakes and a scratch file system.
#include "shellentry/shellentry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/fmt.h"
#include "base/syserr.h"
#include "path_sources.h"
#include "scratch_fs.h"

namespace {

using shellentry::ARPValue;

// Drives the shell entry code through a Deps structure whose outside effects are recorded in a
// Fixture. Registry values, links, log lines and protected folders end up in lists, while folder
// creation and the size walk run on a scratch file system. Tests set an error in the Fixture or
// swap a path source, call Shell, then compare the lists and the exact error text. The value list
// and the size walk are also tested directly, without a Shell.
ARPValue sz(const char* name, std::string v) { return {.name = name, .text = std::move(v)}; }
ARPValue dw(const char* name, uint32_t v) { return {.name = name, .isDword = true, .dword = v}; }

// Makes missing parent folders first. Binary mode keeps the size on disk exactly the requested
// count, which the size tests rely on.
void writeFile(const std::string& hostPath, size_t bytes) {
  std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
  std::ofstream(hostPath, std::ios::binary) << std::string(bytes, 'x');
}

TEST(ARPValues, TheTenValuesInOrderWithTheSizeCapped) {
  const std::string dir = "C:\\Program Files\\Kestrova";
  const std::vector<ARPValue> nine = {
      sz("DisplayName", "Kestrova Orvella"),
      sz("DisplayVersion", "10.0.64"),
      sz("Publisher", "Kestrova"),
      sz("InstallLocation", dir),
      sz("DisplayIcon", "C:\\Program Files\\Kestrova\\app\\Kestrova.exe"),
      sz("UninstallString", "\"C:\\Program Files\\Kestrova\\uninstall.exe\""),
      sz("QuietUninstallString", "\"C:\\Program Files\\Kestrova\\uninstall.exe\" --quiet"),
      dw("NoModify", 1),
      dw("NoRepair", 1),
  };
  // estimated is the expected EstimatedSize, or nullopt when the value must be absent altogether
  // rather than written as 0.
  struct Case {
    uint64_t kb;
    std::optional<uint32_t> estimated;
  } cases[] = {
      {0, std::nullopt},               // an empty (or unreadable) tree: no size at all
      {1, 1},                          //
      {0xFFFFFFFFull, 0xFFFFFFFFu},    // the largest value that fits
      {0x100000000ull, 0xFFFFFFFFu},   // one more is capped, not wrapped to 0
      {0x1234567890ull, 0xFFFFFFFFu},  //
  };
  for (const Case& c : cases) {
    std::vector<ARPValue> want = nine;
    // The size is appended last, so the comparison also fixes its place after the nine constant
    // entries.
    if (c.estimated) want.push_back(dw("EstimatedSize", *c.estimated));
    EXPECT_EQ(shellentry::arpValues(dir, "10.0.64", c.kb), want) << c.kb;
  }
}

// The open key as a list of what was set, in order; fails the value named failOn.
class fakeKey final : public shellentry::KeyWriter {
 public:
  // Kept apart from the writer because each opening of the key makes a new fakeKey. The state
  // stays with the test after that writer is destroyed.
  struct State {
    std::vector<ARPValue> set;
    std::string failOn;
  };
  explicit fakeKey(State& s) : s_(s) {}
  base::Error SetString(const std::string& name, const std::string& value) override {
    return record(sz(name.c_str(), value));
  }
  base::Error SetDword(const std::string& name, uint32_t value) override {
    return record(dw(name.c_str(), value));
  }

 private:
  base::Error record(ARPValue v) {
    // The failing value is not stored, so set holds just the values that were accepted before it.
    if (v.name == s_.failOn) return base::New("access denied");
    s_.set.push_back(std::move(v));
    return {};
  }
  State& s_;
};

// The functions made by deps() capture this, so a Fixture must stay in place and outlive each
// Shell built from it.
struct Fixture {
  testutil::ScratchFS scratch;
  fakeKey::State key;
  base::Error openErr;
  std::vector<std::string> log;
  struct Link {
    std::string link, target, workDir, description;
  };
  std::vector<Link> links;
  base::Error linkErr;
  std::vector<std::string> ensured;
  base::Error ensureErr;

  shellentry::Deps deps() {
    shellentry::Deps d;
    d.log = [this](const std::string& l) { log.push_back(l); };
    d.openARPKey = [this]() -> base::Result<std::unique_ptr<shellentry::KeyWriter>> {
      // The error is read when the key is opened, not when deps() is called.
      if (openErr) return openErr;
      return std::unique_ptr<shellentry::KeyWriter>(std::make_unique<fakeKey>(key));
    };
    d.fs = scratch.shared();
    d.version = "10.0.64";
    d.commonPrograms = testutil::path(scratch.Win("ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"));
    d.publicDesktop = testutil::path(scratch.Win("Users\\Public\\Desktop"));
    d.programData = testutil::path(scratch.Win("ProgramData"));
    d.createLink = [this](const std::string& link, const std::string& target, const std::string& workDir,
                          const std::string& description) {
      // The request is recorded before the result is returned, so even a failed creation appears
      // in links. An empty links list therefore proves that createLink was never called.
      links.push_back({link, target, workDir, description});
      return linkErr;
    };
    d.ensureLogsDir = [this](const std::string& path) {
      ensured.push_back(path);
      return ensureErr;
    };
    return d;
  }
};

// Returns nullopt when the value was never set, which keeps "left out" distinct from a written 0.
std::optional<uint32_t> estimated(const std::vector<ARPValue>& set) {
  for (const ARPValue& v : set) {
    if (v.name == "EstimatedSize") return v.dword;
  }
  return std::nullopt;
}

TEST(WriteARPEntry, EstimatedSizeComesFromTheTreeAndIsLeftOutWhenZero) {
  Fixture f;
  std::filesystem::create_directories(f.scratch.Host("Kestrova"));
  shellentry::Shell shell(f.deps());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(shell.WriteARPEntry(f.scratch.Win("Kestrova")));
  EXPECT_EQ(f.key.set.size(), 9u);
  EXPECT_EQ(estimated(f.key.set), std::nullopt);
  EXPECT_EQ(
      f.log,
      (std::vector<std::string>{
          "[install] ARP entry written: SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova"}));

  // 3,000 bytes are 2 KiB rounded down, wherever in the tree they lie.
  writeFile(f.scratch.Host("Kestrova/app/a.bin"), 1000);
  writeFile(f.scratch.Host("Kestrova/b.bin"), 2000);
  // Recorded values pile up across calls; without this the second run's ten would follow the first
  // run's nine.
  f.key.set.clear();
  ASSERT_FALSE(shell.WriteARPEntry(f.scratch.Win("Kestrova")));
  ASSERT_EQ(f.key.set.size(), 10u);
  EXPECT_EQ(f.key.set.back(), dw("EstimatedSize", 2));
}

TEST(WriteARPEntry, StopsAtTheFirstFailingValueKeepingTheOnesBefore) {
  struct Case {
    std::string failOn;
    // The number of values that come earlier in the fixed order: DisplayIcon is the fifth, so four
    // are already set when it fails.
    size_t written;
  } cases[] = {{"DisplayName", 0}, {"DisplayIcon", 4}, {"NoRepair", 8}, {"EstimatedSize", 9}};
  for (const Case& c : cases) {
    Fixture f;
    // 4096 bytes make 4 KiB. With a size of zero EstimatedSize would be left out and the last case
    // could not fail.
    writeFile(f.scratch.Host("Kestrova/a.bin"), 4096);
    f.key.failOn = c.failOn;
    shellentry::Shell shell(f.deps());
    base::Error err = shell.WriteARPEntry(f.scratch.Win("Kestrova"));
    EXPECT_EQ(err.message(), "set " + c.failOn + ": access denied");
    EXPECT_EQ(f.key.set.size(), c.written) << c.failOn;
    // The "written" line must appear only after all values are set.
    EXPECT_TRUE(f.log.empty());
  }

  Fixture f;
  f.openErr = base::New("Access is denied.");
  shellentry::Shell shell(f.deps());
  EXPECT_EQ(shell.WriteARPEntry(f.scratch.Win("Kestrova")).message(), "create ARP key: Access is denied.");
}

TEST(DirSizeKB, SumsFilesBelowWithoutFollowingLinks) {
  testutil::ScratchFS s;
  writeFile(s.Host("t/a"), 1500);
  writeFile(s.Host("t/d/e/b"), 1500);
  writeFile(s.Host("t/d/c"), 1023);
  std::filesystem::create_directories(s.Host("t/empty"));
  // A link to a big tree elsewhere (and one back to the tree itself) adds nothing.
  writeFile(s.Host("outside/big"), 10 * 1024 * 1024);
#ifndef _WIN32
  std::filesystem::create_directory_symlink(s.Host("outside"), s.Host("t/link"));
  std::filesystem::create_directory_symlink(s.Host("t"), s.Host("t/d/loop"));
#endif
  shellentry::DirSize got = shellentry::DirSizeKB(s.fs(), s.Win("t"));
  EXPECT_FALSE(got.err);
  // The bytes are summed before dividing: 1500 + 1500 + 1023 = 4023, which gives 3. Rounding each
  // file down first would give 1 + 1 + 0 = 2.
  EXPECT_EQ(got.KB, 4023u / 1024);

  got = shellentry::DirSizeKB(s.fs(), s.Win("missing"));
  // A missing root reports both an error and a size of 0, the size for which arpValues leaves the
  // value out.
  EXPECT_EQ(got.KB, 0u);
  EXPECT_TRUE(base::Is(got.err, base::ErrNotExist)) << got.err.message();
}

TEST(Shortcuts, BothLinksStartTheAppInTheInstallDirFromFoldersMadeOnDemand) {
  Fixture f;
  const std::string dir = "C:\\Program Files\\Kestrova";
  shellentry::Shell shell(f.deps());
  // Neither target folder exists in the scratch tree yet, so these calls have to create them.
  ASSERT_FALSE(shell.WriteStartMenuShortcut(dir));
  ASSERT_FALSE(shell.WriteDesktopShortcut(dir));
  ASSERT_EQ(f.links.size(), 2u);
  EXPECT_EQ(f.links[0].link,
            f.scratch.Win("ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kestrova.lnk"));
  EXPECT_EQ(f.links[1].link, f.scratch.Win("Users\\Public\\Desktop\\Kestrova.lnk"));
  for (const auto& l : f.links) {
    EXPECT_EQ(l.target, "C:\\Program Files\\Kestrova\\app\\Kestrova.exe");
    // The working directory is the install folder itself, not the app folder that holds the
    // program.
    EXPECT_EQ(l.workDir, dir);
    EXPECT_EQ(l.description, "Kestrova VPN Client");
  }
  EXPECT_TRUE(
      std::filesystem::is_directory(f.scratch.Host("ProgramData/Microsoft/Windows/Start Menu/Programs")));
  EXPECT_TRUE(std::filesystem::is_directory(f.scratch.Host("Users/Public/Desktop")));
  // Existing folders are used as they are.
  ASSERT_FALSE(shell.WriteDesktopShortcut(dir));
}

TEST(Shortcuts, EachFailureNamesItsShortcut) {
  {
    Fixture f;
    // The sources are replaced in this copy before the Shell is built from it.
    shellentry::Deps d = f.deps();
    d.commonPrograms = testutil::failing("Element not found.");
    d.publicDesktop = testutil::failing("Element not found.");
    shellentry::Shell shell(d);
    EXPECT_EQ(shell.WriteStartMenuShortcut("C:\\K").message(),
              "shortcut: all-users Programs folder: Element not found.");
    EXPECT_EQ(shell.WriteDesktopShortcut("C:\\K").message(),
              "desktop shortcut: public desktop folder: Element not found.");
    // A folder that cannot be resolved ends the call before any link is requested.
    EXPECT_TRUE(f.links.empty());
  }
  {
    // A file where a folder must be made.
    Fixture f;
    // An ordinary file now has the name of a parent folder, so creating the directories below it
    // must fail.
    writeFile(f.scratch.Host("ProgramData/Microsoft"), 1);
    writeFile(f.scratch.Host("Users/Public"), 1);
    shellentry::Shell shell(f.deps());
    // rfind with position 0 tests for a prefix; the rest of the message comes from the file system
    // and is left unchecked.
    EXPECT_EQ(shell.WriteStartMenuShortcut("C:\\K").message().rfind("shortcut: create start menu dir: ", 0),
              0u);
    EXPECT_EQ(shell.WriteDesktopShortcut("C:\\K").message().rfind(
                  "desktop shortcut: create public desktop dir: ", 0),
              0u);
    EXPECT_TRUE(f.links.empty());
  }
  {
    Fixture f;
    f.linkErr = base::New("IPersistFile.Save hr=0x80070005");
    shellentry::Shell shell(f.deps());
    // The link error comes back unchanged, without the "desktop shortcut: " prefix that folder
    // errors get.
    EXPECT_EQ(shell.WriteDesktopShortcut("C:\\K").message(), "IPersistFile.Save hr=0x80070005");
  }
}

TEST(SharedLogsDir, ProtectsKestrovaLogsUnderProgramData) {
  Fixture f;
  shellentry::Shell shell(f.deps());
  ASSERT_FALSE(shell.EnsureSharedLogsDir());
  // One call with the logs path is expected; the parent folder is not passed separately.
  EXPECT_EQ(f.ensured, (std::vector<std::string>{f.scratch.Win("ProgramData\\Kestrova\\logs")}));
  EXPECT_EQ(f.log, (std::vector<std::string>{base::Sprintf(
                       "[install] set the protected ACL on %s (and its Kestrova parent)", f.ensured[0])}));

  // Set after the Shell was built, which works because the ensureLogsDir function reads ensureErr
  // on each call.
  f.ensureErr = base::New("Kestrova folder \"x\": denied");
  f.log.clear();
  EXPECT_EQ(shell.EnsureSharedLogsDir().message(), "shared logs dir: Kestrova folder \"x\": denied");
  EXPECT_TRUE(f.log.empty());

  shellentry::Deps d = f.deps();
  d.programData = testutil::failing("Element not found.");
  shellentry::Shell noData(d);
  // ensureErr is still set from above, so seeing the path source's message shows that the call
  // stopped before ensureLogsDir.
  EXPECT_EQ(noData.EnsureSharedLogsDir().message(), "shared logs dir: Element not found.");
}

}  // namespace
