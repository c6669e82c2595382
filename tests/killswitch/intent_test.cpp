// The Always intent on real files in a scratch folder with a fake observer (the owner
// of a file is what the observer says): when it is written, when an existing file is
// left alone, what the write leaves behind, and its removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fmt.h"
#include "base/syserr.h"
#include "killswitch/upgradeblock.h"
#include "scratch_fs.h"

namespace {

namespace fs = std::filesystem;
using freshness::FileObservation;

// The file is compared with this whole string, so a different key order, added spaces or a
// trailing newline fails the tests as much as a wrong value would.
const std::string kRecord = R"({"version":1,"enabled":true,"activation":"Always"})";

TEST(IntentRecord, CompactInItsKeyOrder) {
  EXPECT_EQ(killswitch::encodeIntentRecord(killswitch::IntentRecord{}), kRecord);
}

// Every entry in the folder other than the intent file (temporary files left behind).
std::vector<std::string> strays(const std::string& hostDir) {
  // The listing goes through an error code, so a folder that cannot be opened gives an empty range
  // and therefore an empty result. The row with a missing folder and no creator relies on that: it
  // reads as "nothing left behind" instead of throwing.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hostDir, ec)) {
    if (e.path().filename() != "killswitch-intent.json") out.push_back(e.path().filename().string());
  }
  return out;
}

// Each row scripts the observer's verdict separately from what is on disk, so ownership can be
// tested without changing a real owner. The checks then look at the disk: the new record after a
// success, the old content after a refusal.
TEST(WriteKSAlwaysIntent, TrustRulesAndAtomicWrite) {
  enum class Folder { Present, Missing, AFile };
  const std::string untrusted = "the existing kill-switch intent file is not trusted";
  struct Case {
    const char* name;
    // What stands at the state folder's path before the call. The product folder above it exists
    // in every row.
    Folder folder;
    // False leaves the creator an empty function, which the writer takes as "no creator": an
    // existing folder is then used as it is and a missing one is an error.
    bool withMkdir;
    // Returned for the state folder alone; the product folder's creation still goes through. An
    // empty error means that no failure is scripted.
    base::Error mkdirErr;
    base::Result<FileObservation> observed;
    std::string existing;  // content of an existing intent file ("": none)
    std::string err;       // "" for success; "<dir>"/"<file>" stand for the paths
    // Whether the error must match ErrIntentNotTrusted. An observer that fails also leaves the
    // file alone, but its error must not match, so a caller can tell "refused" from "could not be
    // judged".
    bool notTrusted;
  } cases[] = {
      {"no file yet", Folder::Present, false, {}, FileObservation{}, "", "", false},
      {"owned by Administrators: replaced",
       Folder::Present,
       false,
       {},
       FileObservation{true, "old", "S-1-5-32-544", false},
       "old",
       "",
       false},
      {"owned by LocalSystem: replaced",
       Folder::Present,
       false,
       {},
       FileObservation{true, "old", "S-1-5-18", false},
       "old",
       "",
       false},
      {"owned by a normal user: left alone",
       Folder::Present,
       false,
       {},
       FileObservation{true, "old", "S-1-5-21-1-2-3-1001", false},
       "old",
       untrusted + ": <file> (reparse=false owner=\"S-1-5-21-1-2-3-1001\")",
       true},
      {"not plain: left alone",
       Folder::Present,
       false,
       {},
       FileObservation{true, "", "", true},
       "old",
       untrusted + ": <file> (reparse=true owner=\"\")",
       true},
      {"the observer cannot judge",
       Folder::Present,
       false,
       {},
       base::New("access denied"),
       "old",
       "kill-switch intent: cannot judge the existing file: access denied",
       false},
      {"missing folder, no creator",
       Folder::Missing,
       false,
       {},
       FileObservation{},
       "",
       "kill-switch intent: the state folder is missing",
       false},
      {"missing folder, created", Folder::Missing, true, {}, FileObservation{}, "", "", false},
      // A state folder a standard user made before the first install is taken over.
      {"existing folder, re-secured", Folder::Present, true, {}, FileObservation{}, "", "", false},
      {"missing folder, creation fails", Folder::Missing, true, base::New("denied"), FileObservation{}, "",
       "kill-switch intent: create the state folder: denied", false},
      {"the folder is a file",
       Folder::AFile,
       false,
       {},
       FileObservation{},
       "",
       untrusted + ": <dir> is not a plain directory (link or reparse point)",
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch folder for each row, so a record or folder left by one row cannot decide the
    // outcome of the next.
    testutil::ScratchFS sfs;
    const std::string dir = sfs.Win("Kestrova\\state");
    const std::string file = dir + "\\killswitch-intent.json";
    fs::create_directory(sfs.Host("Kestrova"));
    if (c.folder == Folder::Present) fs::create_directory(sfs.Host("Kestrova\\state"));
    if (c.folder == Folder::AFile) std::ofstream(sfs.Host("Kestrova\\state")) << "x";
    // The temporary stream is closed at the end of the statement, so the old content is on disk
    // before the writer runs.
    if (!c.existing.empty()) std::ofstream(sfs.Host("Kestrova\\state\\killswitch-intent.json")) << c.existing;

    std::vector<std::pair<std::string, bool>> mkdirs;
    securefolders::MkdirAdminFunc mkdir;
    if (c.withMkdir) {
      mkdir = [&](const std::string& p, bool usersRead) -> base::Error {
        mkdirs.emplace_back(p, usersRead);
        // The call is recorded before the scripted failure, so the row whose creation fails still
        // shows both folders in the list compared below.
        if (c.mkdirErr && p == dir) return c.mkdirErr;
        // The folder has to be made for real here, because the writer goes on to create its file
        // in it.
        return securefolders::MkdirPlain(sfs.fs(), p);
      };
    }
    std::vector<std::string> observed;
    freshness::Observer observe = [&](const std::string& p) {
      observed.push_back(p);
      return c.observed;
    };

    base::Error err = killswitch::writeKSAlwaysIntent(sfs.fs(), dir, mkdir, observe);
    std::string want = c.err;
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir);
    if (auto at = want.find("<file>"); at != std::string::npos) want.replace(at, 6, file);
    if (want.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(testutil::ReadFile(sfs.Host("Kestrova\\state\\killswitch-intent.json")), kRecord);
      // The observer is asked exactly once and with the full path of the intent file, also when no
      // such file exists.
      EXPECT_EQ(observed, std::vector<std::string>{file});
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), want);
      EXPECT_EQ(base::Is(err, killswitch::ErrIntentNotTrusted), c.notTrusted);
      if (!c.existing.empty()) {
        EXPECT_EQ(testutil::ReadFile(sfs.Host("Kestrova\\state\\killswitch-intent.json")), c.existing)
            << "left alone";
      }
    }
    if (c.withMkdir && c.folder != Folder::AFile) {
      // Both folders are secured, the existing ones too (taken over and re-secured);
      // a failure on the state folder comes after the product folder's.
      EXPECT_EQ(mkdirs,
                (std::vector<std::pair<std::string, bool>>{{sfs.Win("Kestrova"), true}, {dir, true}}));
    }
    // Refused and failed writes are checked too: an error must not leave a temporary file behind
    // any more than a success may.
    if (c.folder != Folder::AFile) {
      EXPECT_EQ(strays(sfs.Host("Kestrova\\state")), std::vector<std::string>{});
    }
  }
}

// Each call lacks one thing: the first has an observer but no folder, the second an existing
// folder but no observer. Both give the same message, and the missing creator is no error in
// itself.
TEST(WriteKSAlwaysIntent, WithoutStateFolderOrObserver) {
  testutil::ScratchFS sfs;
  auto observe = [](const std::string&) -> base::Result<FileObservation> { return FileObservation{}; };
  EXPECT_EQ(killswitch::writeKSAlwaysIntent(sfs.fs(), "", nullptr, observe).message(),
            "kill-switch intent: no state folder");
  EXPECT_EQ(killswitch::writeKSAlwaysIntent(sfs.fs(), sfs.Root(), nullptr, nullptr).message(),
            "kill-switch intent: no state folder");
}

TEST(WriteKSAlwaysIntent, AFailedRenameLeavesNoTemporaryFile) {
  testutil::ScratchFS sfs;
  // A directory with a child stands where the intent file belongs, so the finished temporary file
  // cannot be renamed over it.
  fs::create_directories(sfs.Host("state\\killswitch-intent.json\\inside"));
  // The observer misses the directory (as a racing change would); the rename then fails.
  auto observe = [](const std::string&) -> base::Result<FileObservation> { return FileObservation{}; };
  base::Error err = killswitch::writeKSAlwaysIntent(sfs.fs(), sfs.Win("state"), nullptr, observe);
  ASSERT_TRUE(err);
  // Only the start is compared, because the rest of the temporary name and the system's reason
  // vary. The prefix also shows that the temporary file lies in the state folder itself, so the
  // rename stays within one folder.
  EXPECT_EQ(err.message().rfind("kill-switch intent: rename " + sfs.Win("state") + "\\.ks-intent-", 0), 0u)
      << err.message();
  // The blocking directory bears the intent's own name and is skipped by the helper, so anything
  // listed here would be the temporary file.
  EXPECT_EQ(strays(sfs.Host("state")), std::vector<std::string>{});
}

#ifndef _WIN32
// Wine cannot make junctions: Unix links stand in for them here.
TEST(WriteKSAlwaysIntent, AProductFolderThatIsALinkIsRefused) {
  testutil::ScratchFS sfs;
  // The state folder is a real directory and the link is one level above it. A check of the last
  // path component alone would pass, so the writer has to look at the parent as well.
  fs::create_directories(sfs.Host("elsewhere\\state"));
  fs::create_directory_symlink(sfs.Host("elsewhere"), sfs.Host("Kestrova"));
  std::vector<std::string> secured;
  // This creator reports success without touching the disk, so the refusal cannot come from a
  // failed creation, and the list shows whether it was called at all.
  auto mkdir = [&](const std::string& p, bool) -> base::Error {
    secured.push_back(p);
    return base::Error::success();
  };
  auto observe = [](const std::string&) -> base::Result<FileObservation> { return FileObservation{}; };
  base::Error err = killswitch::writeKSAlwaysIntent(sfs.fs(), sfs.Win("Kestrova\\state"), mkdir, observe);
  EXPECT_TRUE(base::Is(err, killswitch::ErrIntentNotTrusted)) << err.message();
  EXPECT_TRUE(fs::is_empty(sfs.Host("elsewhere\\state")));
  EXPECT_TRUE(secured.empty()) << "nothing is secured through a link";
}

TEST(WriteKSAlwaysIntent, AStateFolderThatIsALinkIsRefused) {
  testutil::ScratchFS sfs;
  fs::create_directory(sfs.Host("real"));
  fs::create_directory_symlink(sfs.Host("real"), sfs.Host("state"));
  // The observer reports no file, so the refusal can come only from the check of the folder.
  auto observe = [](const std::string&) -> base::Result<FileObservation> { return FileObservation{}; };
  base::Error err = killswitch::writeKSAlwaysIntent(sfs.fs(), sfs.Win("state"), nullptr, observe);
  EXPECT_TRUE(base::Is(err, killswitch::ErrIntentNotTrusted)) << err.message();
  EXPECT_TRUE(fs::is_empty(sfs.Host("real")));
}
#endif

}  // namespace
