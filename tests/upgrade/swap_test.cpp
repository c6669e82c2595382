// The swap engine over an in-memory file system: where the previous and the new install
// end up after every way a swap can go, the rename schedule with its holder diagnosis,
// the parking name, the entry-by-entry fallback and its exact undo, and Restore.
#include "upgrade/swap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "memfs.h"

namespace {

using namespace std::chrono_literals;
using processes::Holder;
using testing::ElementsAre;
using testing::HasSubstr;
using Tree = std::map<std::string, std::string>;

// The expected messages and log lines below spell these paths out as literals, so changing one
// here means changing those too.
const std::string kInstall = "C:\\K";
const std::string kStaging = "C:\\K.staging";
const std::string kOld = "C:\\K.old";

// P, the previous install, and N, the new one.
const Tree kP = {{"app", "dir"},
                 {"app\\Kestrova.exe", "P"},
                 {"app\\lib.dll", "P"},
                 {"data.bin", "P"},
                 {"kestrovad.exe", "P"}};
// N differs from P in each way that could show up a mixed tree: it lacks lib.dll and data.bin,
// adds engines, and has other contents in the two files both share. The value "dir" marks a
// directory; other values are file contents.
const Tree kN = {{"app", "dir"},
                 {"app\\Kestrova.exe", "N"},
                 {"engines", "dir"},
                 {"engines\\e.exe", "N"},
                 {"kestrovad.exe", "N"}};

// An install directory holding P, a staging directory holding N, and an environment
// whose sleeps are a fake clock's and whose holder scan lists `holders` (a successful
// kill removes the holder, and releases the file named in `releases`).
struct Swap {
  std::shared_ptr<testutil::MemFS> fs = std::make_shared<testutil::MemFS>();
  base::FakeClock clock;
  std::vector<std::string> log;
  std::vector<Holder> holders;
  // Keyed by PID: the path whose hold ends when that process is killed. A PID without an entry
  // frees nothing.
  std::map<uint32_t, std::string> releases;
  // While set, each Kill fails, and the holder stays in the list for the next scan.
  base::Error killErr;
  std::vector<uint32_t> killed;
  std::vector<size_t> scansAtRename;  // the number of install renames made at each scan
  // Its callbacks capture this Swap, so the Swap must stay in place and outlive each copy of env
  // that a test makes.
  upgrade::Env env;

  Swap() {
    for (const auto& [rel, v] : kP)
      v == "dir" ? fs->Dir(kInstall + "\\" + rel) : fs->File(kInstall + "\\" + rel, v);
    for (const auto& [rel, v] : kN)
      v == "dir" ? fs->Dir(kStaging + "\\" + rel) : fs->File(kStaging + "\\" + rel, v);
    env.FS = fs;
    env.Logf = [this](const std::string& line) { log.push_back(line); };
    env.Clock = &clock;
    env.Holders = [this](const std::string& dir) -> base::Result<std::vector<Holder>> {
      EXPECT_EQ(dir, kInstall);
      // parkedAt is read at the time of the scan, not when the callback is built. A test that
      // parks elsewhere and looks at scansAtRename has to set parkedAt first, or the count stays
      // 0.
      scansAtRename.push_back(fs->Count("Rename C:\\K → " + parkedAt));
      return holders;
    };
    env.Kill = [this](const Holder& h) -> base::Error {
      // Recorded before the result is decided, so `killed` lists attempts, including those that
      // killErr makes fail.
      killed.push_back(h.PID);
      if (killErr) return killErr;
      if (releases.count(h.PID)) fs->Release(releases[h.PID]);
      std::erase_if(holders, [&](const Holder& x) { return x.PID == h.PID; });
      return base::Error::success();
    };
  }

  // On success the result is the path where the previous install is parked, or an empty string
  // when it was not kept.
  base::Result<std::string> Run(bool keep) { return upgrade::Upgrade(kStaging, kInstall, kOld, keep, env); }
  bool Logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  std::string parkedAt = kOld;
};

// An unlisted-as-ours holder: its image lies outside the install directory and is not one of the
// known names, so it is reported but must not be terminated.
const Holder kEditor{77, "Editor", "C:\\Tools\\editor.exe", ""};
// Ours, because its image is under C:\K. The name is empty, so messages have to take
// "Kestrova.exe" from the image path.
const Holder kOurApp{42, "", "C:\\K\\app\\Kestrova.exe", ""};

// Where the trees lie after each path through Upgrade.
struct Outcome {
  const char* name = "";
  bool keep = false;
  // Injects the case's failures after the trees are in place and before the swap runs; left empty,
  // nothing fails.
  std::function<void(Swap&)> arrange{};
  std::string err{};     // a fragment of the error, "" for success
  bool blocked = false;  // the error is a BlockedError
  // A tree left out of a case is expected to be empty. For `old` that also means the parking
  // directory must not exist.
  Tree install{}, old{}, staging{};
  bool installExists = true;
  std::string kept{};
};

// Lets a failing case be printed by name instead of as raw bytes of the struct.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class Lifecycle : public testing::TestWithParam<Outcome> {};

TEST_P(Lifecycle, TreesEndWhereTheyShould) {
  const Outcome& o = GetParam();
  Swap s;
  // An empty schedule means a single rename attempt before the fallback, which is not the same as
  // leaving Backoff unset: that gives the twelve attempts of the default schedule.
  s.env.Backoff = std::vector<base::Duration>{};
  // Calling an empty std::function throws, and several cases have no arrangement.
  if (o.arrange) o.arrange(s);

  auto r = s.Run(o.keep);
  if (o.err.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, o.kept);
  } else {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(o.err));
    // Distinguishes the two kinds of failure: an install that cannot be moved away gives a
    // BlockedError, while a failed promotion gives an error without one.
    EXPECT_EQ(base::As<upgrade::BlockedError>(r.error()) != nullptr, o.blocked);
  }
  EXPECT_EQ(s.fs->Exists(kInstall), o.installExists);
  EXPECT_EQ(s.fs->Tree(kInstall), o.install);
  EXPECT_EQ(s.fs->Tree(kOld), o.old);
  // An empty tree could also be a leftover empty folder, so existence is checked separately from
  // contents.
  EXPECT_EQ(s.fs->Exists(kOld), !o.old.empty());
  EXPECT_EQ(s.fs->Tree(kStaging), o.staging);
}

INSTANTIATE_TEST_SUITE_P(
    Upgrade, Lifecycle,
    testing::Values(
        Outcome{.name = "RotateAndPromoteKeep", .keep = true, .install = kN, .old = kP, .kept = kOld},
        Outcome{.name = "RotateAndPromoteDelete", .keep = false, .install = kN},
        Outcome{.name = "OldDirCannotBeRemoved",
                .keep = false,
                .arrange = [](Swap& s) { s.fs->Fail("RemoveAll", kOld); },
                .install = kN,
                .old = kP},
        Outcome{.name = "PromoteFailsRenamedBack",
                .keep = true,
                .arrange = [](Swap& s) { s.fs->Fail("Rename", kStaging); },
                .err = "apply-update: promote staging: rename C:\\K.staging C:\\K: injected failure",
                .install = kP,
                .staging = kN},
        Outcome{.name = "PromoteFailsRenameBackFails",
                .keep = true,
                .arrange =
                    [](Swap& s) {
                      // Failures are matched on the path being renamed. This one stops the
                      // promotion, and the next stops the parked install from being renamed back,
                      // so no install directory is left: P stays whole in C:\K.old and N in
                      // staging.
                      s.fs->Fail("Rename", kStaging);
                      s.fs->Fail("Rename", kOld);
                    },
                .err = "apply-update: promote staging: ",
                .old = kP,
                .staging = kN,
                .installExists = false},
        // The install folder and its "app" folder are held by shell windows: both stay
        // and are refilled with N's entries.
        Outcome{.name = "ShellHeldFolderFallbackKeep",
                .keep = true,
                .arrange =
                    [](Swap& s) {
                      // The first failure forces the entry-by-entry fallback. The second makes it
                      // descend into app and move the files inside it, instead of renaming that
                      // folder whole.
                      s.fs->Fail("Rename", kInstall);
                      s.fs->Fail("Rename", kInstall + "\\app");
                    },
                .install = kN,
                .old = kP,
                .kept = kOld},
        Outcome{.name = "ShellHeldFolderFallbackDelete",
                .keep = false,
                .arrange = [](Swap& s) { s.fs->Fail("Rename", kInstall); },
                .install = kN},
        Outcome{
            .name = "HeldFileRollbackComplete",
            .keep = true,
            .arrange = [](Swap& s) { s.fs->Hold(kInstall + "\\kestrovad.exe"); },
            .err = "entry-by-entry fallback: move C:\\K\\kestrovad.exe → C:\\K.old\\kestrovad.exe: rename",
            .blocked = true,
            .install = kP,
            .staging = kN},
        Outcome{
            .name = "HeldFileRollbackIncomplete",
            .keep = true,
            .arrange =
                [](Swap& s) {
                  // The entries move in name order, so app and data.bin are already parked when
                  // this held file stops the swap.
                  s.fs->Hold(kInstall + "\\kestrovad.exe");
                  // This breaks just one undo step. data.bin goes back, app stays parked, and
                  // C:\K.old cannot be removed because app is still in it, which is why the
                  // message lists those two steps.
                  s.fs->Fail("Rename", kOld + "\\app");
                },
            .err = " (ROLLBACK INCOMPLETE, previous files may be under C:\\K.old: rename C:\\K\\app, mkdir "
                   "C:\\K.old)",
            .blocked = true,
            .install = {{"data.bin", "P"}, {"kestrovad.exe", "P"}},
            .old = {{"app", "dir"}, {"app\\Kestrova.exe", "P"}, {"app\\lib.dll", "P"}},
            .staging = kN}),
    [](const testing::TestParamInfo<Outcome>& i) { return std::string(i.param.name); });

// A file held inside a folder: the folder is recreated in the parking directory, what
// can move moves, and on the failure every step is undone newest first with a line each.
TEST(Fallback, HeldFileUndoesEveryStepInReverseAndNamesTheHolder) {
  Swap s;
  s.env.Backoff = std::vector<base::Duration>{};
  // One held file blocks the rename of every folder above it: first C:\K, then C:\K\app, then the
  // file itself. Kestrova.exe comes before lib.dll, so it has already moved and gives the undo a
  // file to put back.
  s.fs->Hold(kInstall + "\\app\\lib.dll");
  s.holders = {kEditor};

  auto r = s.Run(true);

  ASSERT_FALSE(r);
  auto blocked = base::As<upgrade::BlockedError>(r.error());
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Dir, kInstall);
  EXPECT_THAT(blocked->Names(), ElementsAre("Editor"));
  const std::string renameErr = "rename C:\\K C:\\K.old: Access is denied.";
  const std::string leafErr =
      "move C:\\K\\app\\lib.dll → C:\\K.old\\app\\lib.dll: rename C:\\K\\app\\lib.dll "
      "C:\\K.old\\app\\lib.dll: Access "
      "is denied.";
  EXPECT_EQ(r.error().message(),
            "apply-update: rotate old install: C:\\K is in use (held by Editor (PID 77, "
            "C:\\Tools\\editor.exe)): " +
                renameErr + "; entry-by-entry fallback: " + leafErr);
  // The log is compared whole and in order. The holder line appears twice because the holders are
  // scanned after the failed folder rename and again, after the rollback, for the final error.
  EXPECT_THAT(
      s.log,
      ElementsAre(
          "[apply-update] rotating C:\\K → C:\\K.old",
          "[apply-update] holder: Editor (PID 77, C:\\Tools\\editor.exe) ours=false",
          "[apply-update] cannot rename C:\\K (" + renameErr + ") — moving its entries one by one instead",
          "[apply-update] created C:\\K.old",
          "[apply-update] cannot rename directory C:\\K\\app (rename C:\\K\\app C:\\K.old\\app: Access is "
          "denied.) — "
          "descending into it",
          "[apply-update] created C:\\K.old\\app",
          "[apply-update] moved C:\\K\\app\\Kestrova.exe → C:\\K.old\\app\\Kestrova.exe",
          "[apply-update] entry-by-entry swap failed: " + leafErr + " — restoring the previous install",
          "[apply-update] rolled back (rename C:\\K\\app\\Kestrova.exe → C:\\K.old\\app\\Kestrova.exe)",
          "[apply-update] rolled back (mkdir C:\\K.old\\app → )",
          "[apply-update] rolled back (mkdir C:\\K.old → )",
          "[apply-update] previous install restored exactly",
          "[apply-update] holder: Editor (PID 77, C:\\Tools\\editor.exe) ours=false"));
  // Four attempts 400ms apart for the folder, then for the held file.
  EXPECT_EQ(s.clock.Slept(), std::vector<base::Duration>(6, 400ms));
  EXPECT_EQ(s.fs->Tree(kInstall), kP);
  // The undo also removes the folders the fallback created, so not even an empty parking directory
  // is left.
  EXPECT_FALSE(s.fs->Exists(kOld));
}

TEST(Fallback, RollbackIncompleteLogsEachFailedStep) {
  Swap s;
  s.env.Backoff = std::vector<base::Duration>{};
  s.fs->Hold(kInstall + "\\kestrovad.exe");
  s.fs->Fail("Rename", kOld + "\\app");

  ASSERT_FALSE(s.Run(true));
  EXPECT_TRUE(s.Logged(
      "[apply-update] rollback step failed (rename C:\\K\\app → C:\\K.old\\app): rename C:\\K.old\\app "
      "C:\\K\\app: injected failure"));
  // data.bin moved after app, so it is undone before it. The failure on app does not end the
  // rollback either: the step for C:\K.old is still tried afterwards.
  EXPECT_TRUE(s.Logged("[apply-update] rolled back (rename C:\\K\\data.bin → C:\\K.old\\data.bin)"));
  // The undo of a created directory removes it only when it is empty. A recursive delete here
  // would destroy the files of app that could not be moved back.
  EXPECT_TRUE(
      s.Logged("[apply-update] rollback step failed (mkdir C:\\K.old → ): remove C:\\K.old: The directory is "
               "not empty."));
  EXPECT_FALSE(s.Logged("[apply-update] previous install restored exactly"));
}

// A staging file where the install directory keeps a folder it could not move away.
TEST(Fallback, FileOverShellFolderIsAClashAndIsRolledBack) {
  Swap s;
  s.env.Backoff = std::vector<base::Duration>{};
  // With both renames refused, the fallback empties C:\K\app but leaves the folder standing, so
  // the name is still taken when N's entries are placed.
  s.fs->Fail("Rename", kInstall);
  s.fs->Fail("Rename", kInstall + "\\app");
  // The file goes before its folder because Remove refuses a directory that is not empty. A plain
  // file then takes the name app.
  s.fs->Remove(kStaging + "\\app\\Kestrova.exe").ignore();
  s.fs->Remove(kStaging + "\\app").ignore();
  s.fs->File(kStaging + "\\app", "N");
  // Staging no longer equals kN after this change, so the rollback is checked against a snapshot
  // of its own.
  const Tree staged = s.fs->Tree(kStaging);

  auto r = s.Run(true);

  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().message(),
      HasSubstr(
          "; entry-by-entry fallback: place C:\\K.staging\\app → C:\\K\\app: destination already exists"));
  EXPECT_TRUE(s.Logged("[apply-update] previous install restored exactly"));
  EXPECT_EQ(s.fs->Tree(kInstall), kP);
  EXPECT_EQ(s.fs->Tree(kStaging), staged);
  EXPECT_FALSE(s.fs->Exists(kOld));
}

// LeafRetries counts attempts in total, not extra ones: 2 gives two renames with a single 7ms wait
// between them.
TEST(Fallback, LeafRetriesAndDelayReplaceTheDefaults) {
  Swap s;
  s.env.Backoff = std::vector<base::Duration>{};
  s.env.LeafRetries = 2;
  s.env.LeafDelay = 7ms;
  // Nothing inside app is held, so app moves whole at its first try and adds no wait. The one
  // recorded sleep belongs to data.bin.
  s.fs->Hold(kInstall + "\\data.bin");

  ASSERT_FALSE(s.Run(true));
  EXPECT_EQ(s.fs->Count("Rename C:\\K\\data.bin → C:\\K.old\\data.bin"), 2u);
  EXPECT_EQ(s.clock.Slept(), std::vector<base::Duration>{7ms});  // none after the last attempt
}

TEST(Fallback, SuccessLogsAndRemovesTheEmptiedStaging) {
  Swap s;
  s.env.Backoff = std::vector<base::Duration>{};
  // This failure forces the fallback, and the two below it break the clean-up at the end. By then
  // the new install is in place, so both clean-up failures are logged as warnings and the swap
  // still succeeds.
  s.fs->Fail("Rename", kInstall);
  s.fs->Fail("RemoveAll", kStaging);
  s.fs->Fail("RemoveAll", kOld);

  ASSERT_TRUE(s.Run(false));
  EXPECT_TRUE(s.Logged("[apply-update] entry-by-entry swap complete"));
  EXPECT_TRUE(
      s.Logged("[apply-update] warning: could not remove the emptied staging dir: removeall C:\\K.staging: "
               "injected failure"));
  EXPECT_TRUE(s.Logged("[apply-update] removing old dir C:\\K.old"));
  EXPECT_TRUE(
      s.Logged("[apply-update] warning: could not remove old dir: removeall C:\\K.old: injected failure "
               "(continuing; running files cannot be deleted until they exit)"));
}

// The default schedule against a directory that never frees: twelve renames, the
// termination scan after the 1st and the 6th failure only, and the documented waits.
TEST(Rotate, DefaultScheduleMakesTwelveAttempts) {
  Swap s;
  s.fs->Fail("Rename", kInstall);
  s.fs->Fail("Mkdir", kOld);  // the fallback fails at once
  s.holders = {kOurApp, kEditor};
  // The kill fails, so our app is still listed at the second terminating scan and is tried again;
  // hence PID 42 appears twice in `killed`. The editor is not tried.
  s.killErr = base::New("access denied");

  auto r = s.Run(true);

  ASSERT_FALSE(r);
  // One first attempt plus one after each of the eleven waits.
  EXPECT_EQ(s.fs->Count("Rename C:\\K → C:\\K.old"), 12u);
  // The wait doubles from 250ms until it reaches 4s and then stays there: 3.75s for the first four
  // waits and 7 × 4s for the rest make 31.75s.
  EXPECT_EQ(s.clock.Slept(), (std::vector<base::Duration>{250ms, 500ms, 1s, 2s, 4s, 4s, 4s, 4s, 4s, 4s, 4s}));
  EXPECT_EQ(s.clock.Elapsed(), 31750ms);
  // Two scans that terminate, one at the end that only names.
  EXPECT_THAT(s.scansAtRename, ElementsAre(1, 6, 12));
  EXPECT_THAT(s.killed, ElementsAre(42, 42));
  EXPECT_TRUE(
      s.Logged("[apply-update] could not terminate Kestrova.exe (PID 42, C:\\K\\app\\Kestrova.exe): access "
               "denied"));
  EXPECT_TRUE(
      s.Logged("[apply-update] rotate attempt 1/12 failed (rename C:\\K C:\\K.old: injected failure) — "
               "retrying in 250ms"));
  EXPECT_TRUE(
      s.Logged("[apply-update] rotate attempt 11/12 failed (rename C:\\K C:\\K.old: injected failure) — "
               "retrying in 4s"));
  // The last failure has no retry after it, so a line announcing one would be wrong.
  EXPECT_FALSE(
      s.Logged("[apply-update] rotate attempt 12/12 failed (rename C:\\K C:\\K.old: injected failure) — "
               "retrying in 4s"));
  auto blocked = base::As<upgrade::BlockedError>(r.error());
  ASSERT_TRUE(blocked);
  // The first name comes from the image path because that holder has no display name; the second
  // is the display name itself.
  EXPECT_THAT(blocked->Names(), ElementsAre("Kestrova.exe", "Editor"));
  EXPECT_THAT(r.error().message(),
              HasSubstr("; entry-by-entry fallback: create C:\\K.old: mkdir C:\\K.old: injected "
                        "failure"));
}

// Even without retries, the scan after the first failure still tries to terminate our processes.
// The final scan gathers the names for the error and kills nothing, so there are two scans after
// one rename but a single kill.
TEST(Rotate, EmptyBackoffMakesOneAttemptAndOneTerminatingScan) {
  Swap s;
  s.env.Backoff = std::vector<base::Duration>{};
  s.fs->Fail("Rename", kInstall);
  s.fs->Fail("Mkdir", kOld);
  s.holders = {kOurApp};
  s.killErr = base::New("access denied");

  ASSERT_FALSE(s.Run(true));
  EXPECT_EQ(s.fs->Count("Rename C:\\K → C:\\K.old"), 1u);
  EXPECT_THAT(s.killed, ElementsAre(42));
  EXPECT_THAT(s.scansAtRename, ElementsAre(1, 1));
  EXPECT_TRUE(s.clock.Slept().empty());
}

// Our own app holds a file; terminating it frees the folder for the second attempt.
TEST(Rotate, TerminatingOurHolderLetsTheNextAttemptSucceed) {
  Swap s;
  s.fs->Hold(kInstall + "\\app\\Kestrova.exe");
  s.holders = {kOurApp, kEditor};
  // Killing PID 42 ends the hold on the file, and with it the refusal to rename the folder above
  // it.
  s.releases[42] = kInstall + "\\app\\Kestrova.exe";

  auto r = s.Run(true);

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(s.killed, ElementsAre(42));  // never the foreign holder
  // Our process is terminated during the scan, before the line that announces the wait, so the
  // second attempt already finds the folder free. The default schedule is in use here, hence
  // "1/12".
  EXPECT_THAT(
      s.log,
      ElementsAre("[apply-update] rotating C:\\K → C:\\K.old",
                  "[apply-update] holder: Kestrova.exe (PID 42, C:\\K\\app\\Kestrova.exe) ours=true",
                  "[apply-update] terminated our process Kestrova.exe (PID 42, C:\\K\\app\\Kestrova.exe)",
                  "[apply-update] holder: Editor (PID 77, C:\\Tools\\editor.exe) ours=false",
                  "[apply-update] rotate attempt 1/12 failed (rename C:\\K C:\\K.old: Access is denied.) "
                  "— retrying in 250ms",
                  "[apply-update] rotate succeeded on attempt 2",
                  "[apply-update] promoting C:\\K.staging → C:\\K",
                  "[apply-update] keeping the previous install at C:\\K.old until the new one is verified"));
}

// Holders are looked for only after a rename fails, so a swap that works at once does no scan and
// logs no attempt count.
TEST(Rotate, AtOnceLogsNoAttemptLine) {
  Swap s;
  ASSERT_TRUE(s.Run(false));
  EXPECT_THAT(s.log, ElementsAre("[apply-update] rotating C:\\K → C:\\K.old",
                                 "[apply-update] promoting C:\\K.staging → C:\\K",
                                 "[apply-update] removing old dir C:\\K.old"));
  EXPECT_TRUE(s.scansAtRename.empty());
}

// What the scan reports is logged; nothing of it stops the retries.
TEST(Rotate, ScanFailuresAndEmptyScansAreOnlyLogged) {
  for (bool fails : {true, false}) {
    Swap s;
    // One wait means two attempts, so the swap has to get through on the second.
    s.env.Backoff = std::vector<base::Duration>{1ms};
    // The last argument limits the failure to a single call; the second rename goes through
    // without anything being terminated.
    s.fs->Fail("Rename", kInstall, 1);
    s.env.Holders = [&](const std::string&) -> base::Result<std::vector<Holder>> {
      if (fails) return base::New("RmStartSession: error 5");
      return std::vector<Holder>{};
    };
    ASSERT_TRUE(s.Run(true));
    // Compared with the flag in both directions: each message has to appear in its own case and be
    // absent from the other.
    EXPECT_EQ(s.Logged("[apply-update] holder scan failed: RmStartSession: error 5"), fails);
    EXPECT_EQ(
        s.Logged(
            "[apply-update] holder scan: the Restart Manager lists no process holding files under C:\\K (it "
            "cannot see a bare folder handle: File Explorer, a command prompt's current directory, an "
            "antivirus scan)"),
        !fails);
    EXPECT_TRUE(s.Logged("[apply-update] rotate succeeded on attempt 2"));
  }
}

TEST(Rotate, WithoutHolderScanOrKillNothingIsScannedOrTerminated) {
  Swap s;
  s.env.Backoff = std::vector<base::Duration>{};
  // Without Kill the scan still runs and our app is still named in the error; it is just not
  // terminated.
  s.env.Kill = nullptr;
  s.holders = {kOurApp};
  s.fs->Fail("Rename", kInstall);
  s.fs->Fail("Mkdir", kOld);
  auto r = s.Run(true);
  ASSERT_FALSE(r);
  EXPECT_THAT(base::As<upgrade::BlockedError>(r.error())->Names(), ElementsAre("Kestrova.exe"));

  // A fresh Swap, because the first one's trees, log and callbacks belong to the run above.
  Swap bare;
  bare.env.Backoff = std::vector<base::Duration>{};
  bare.env.Holders = nullptr;
  bare.fs->Fail("Rename", kInstall);
  bare.fs->Fail("Mkdir", kOld);
  auto b = bare.Run(true);
  ASSERT_FALSE(b);
  // With no scan the error is still a BlockedError but has an empty holder list, and its message
  // says that a folder can be held without being listed.
  EXPECT_TRUE(base::As<upgrade::BlockedError>(b.error())->Holders.empty());
  EXPECT_THAT(b.error().message(),
              HasSubstr("(no holder was identified (File Explorer, a command prompt or an "
                        "antivirus scan can hold a folder without being listed))"));
}

struct StaleCase {
  const char* name;
  std::vector<std::string> existing;  // directories there before the swap
  // Whether C:\K.old itself can be deleted. The numbered directories can be deleted in each case.
  bool removable;
  std::string parked;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleParking : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleParking, PicksTheFirstFreeName) {
  const StaleCase& c = GetParam();
  Swap s;
  // A file inside makes each stale directory exist with contents of its own, so parking into one
  // would show up when its tree is compared with kP.
  for (const std::string& d : c.existing) s.fs->File(d + "\\stale.txt", "S");
  // Only C:\K.old is made undeletable. With -1 and -2 present the swap still goes to -3, so
  // numbered leftovers are passed over, not cleaned up to be reused.
  if (!c.removable) s.fs->Fail("RemoveAll", kOld);
  s.parkedAt = c.parked;

  auto r = s.Run(true);

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, c.parked);
  EXPECT_EQ(s.fs->Tree(c.parked), kP);
  EXPECT_TRUE(s.Logged("[apply-update] removing stale C:\\K.old"));
  // The notice about parking elsewhere must appear when the name changed and must be absent when
  // C:\K.old was freed.
  EXPECT_EQ(
      s.Logged("[apply-update] stale C:\\K.old is still there — parking the previous install at " + c.parked),
      c.parked != kOld);
  EXPECT_TRUE(s.Logged("[apply-update] rotating C:\\K → " + c.parked));
}

// Each parking name the swap may try: C:\K.old and then -1 to -99, 100 in total. The range has to
// match the swap's own limit, or a free name would be left over.
std::vector<std::string> allNumbered() {
  std::vector<std::string> out{kOld};
  for (int i = 1; i <= 99; ++i) out.push_back(kOld + "-" + std::to_string(i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Upgrade, StaleParking,
    testing::Values(StaleCase{"Removed", {kOld}, true, kOld},
                    StaleCase{"StuckTakesDashOne", {kOld}, false, kOld + "-1"},
                    StaleCase{"StuckTakesNextFree", {kOld, kOld + "-1", kOld + "-2"}, false, kOld + "-3"}),
    [](const testing::TestParamInfo<StaleCase>& i) { return std::string(i.param.name); });

TEST(StaleParkingAll, AllNamesTakenKeepsOldAndTheSwapIsBlocked) {
  Swap s;
  // With no free name the swap goes back to C:\K.old, which still exists. The rename onto it
  // fails, and so does creating it for the fallback, so the swap stops before any entry has moved.
  s.env.Backoff = std::vector<base::Duration>{};
  for (const std::string& d : allNumbered()) s.fs->File(d + "\\stale.txt", "S");
  s.fs->Fail("RemoveAll", kOld);

  auto r = s.Run(true);

  ASSERT_FALSE(r);
  EXPECT_TRUE(s.Logged(
      "[apply-update] warning: could not remove stale .old dir: removeall C:\\K.old: injected failure"));
  EXPECT_TRUE(s.Logged("[apply-update] rotating C:\\K → C:\\K.old"));
  EXPECT_THAT(r.error().message(),
              HasSubstr("entry-by-entry fallback: create C:\\K.old: mkdir C:\\K.old: Cannot create "
                        "a file when that file already exists."));
  EXPECT_EQ(s.fs->Tree(kInstall), kP);
}

TEST(Upgrade, RequiresFSLogfAndClock) {
  Swap s;
  // Each copy of env lacks exactly one required member, so each check is exercised without the
  // others hiding it.
  upgrade::Env noLog = s.env;
  noLog.Logf = nullptr;
  upgrade::Env noFS = s.env;
  noFS.FS = nullptr;
  for (const upgrade::Env& env : {noLog, noFS}) {
    auto r = upgrade::Upgrade(kStaging, kInstall, kOld, true, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "swapcore: Env.FS and Env.Logf are required");
  }
  upgrade::Env noClock = s.env;
  noClock.Clock = nullptr;
  auto r = upgrade::Upgrade(kStaging, kInstall, kOld, true, noClock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "swapcore: Env.Clock is required");
  // The requirements are checked before the file system is used. Building the trees in the Swap
  // constructor does not count as a call.
  EXPECT_TRUE(s.fs->Calls().empty());
}

TEST(Restore, PutsTheParkedInstallBackAndDeletesTheFailedOne) {
  Swap s;
  // The swap has to keep the previous install, as without a parked directory there would be
  // nothing to restore.
  ASSERT_TRUE(s.Run(true));  // N installed, P parked at C:\K.old

  ASSERT_FALSE(upgrade::Restore(kInstall, kOld, s.env));

  EXPECT_EQ(s.fs->Tree(kInstall), kP);
  EXPECT_FALSE(s.fs->Exists(kOld));
  EXPECT_FALSE(s.fs->Exists(kInstall + ".failed"));
  // The failed install is moved aside to C:\K.failed to free the path, instead of being deleted in
  // place, and is removed as part of the restore.
  EXPECT_TRUE(s.Logged("[apply-update] rotating C:\\K → C:\\K.failed"));
}

// Three ways to have no parked install: an empty path, a path that does not exist, and a path that
// is a file. Each is refused before the current install is moved; otherwise the machine could end
// up with no install at all.
TEST(Restore, WithoutAParkedDirectoryTouchesNothing) {
  Swap s;
  s.fs->File("C:\\K.old-file", "x");
  for (const auto& [parked, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"", "\"\""}, {"C:\\K.gone", "\"C:\\\\K.gone\""}, {"C:\\K.old-file", "\"C:\\\\K.old-file\""}}) {
    base::Error err = upgrade::Restore(kInstall, parked, s.env);
    EXPECT_TRUE(base::Is(err, upgrade::ErrNoParkedInstall));
    EXPECT_EQ(err.message(), "swapcore: the parked previous install is not on disk (" + quoted + ")");
  }
  EXPECT_TRUE(s.fs->Calls().empty());
  EXPECT_EQ(s.fs->Tree(kInstall), kP);

  // Restore checks for the file system itself and has its own message, different from the one
  // Upgrade gives.
  upgrade::Env noFS = s.env;
  noFS.FS = nullptr;
  EXPECT_EQ(upgrade::Restore(kInstall, kOld, noFS).message(), "swapcore: Env.FS is required");
}

TEST(IsOurs, UnderTheInstallDirOrAnOwnNameAnywhere) {
  struct Case {
    std::string image;
    std::string dir;
    bool ours;
  };
  // The second row mixes slashes, letter case and trailing separators and still matches. The third
  // shares the text of the install path but not the folder, so a plain prefix test would wrongly
  // claim it. The next two match by file name on another drive, and an empty image is not ours.
  for (const Case& c : std::vector<Case>{
           {"C:\\Program Files\\Kestrova\\tools\\anything.exe", "C:\\Program Files\\Kestrova", true},
           {"c:/program files/KESTROVA/x.exe", "C:\\Program Files\\Kestrova\\\\", true},
           {"C:\\Program Files\\Kestrova.old\\x.exe", "C:\\Program Files\\Kestrova", false},
           {"D:\\Other\\OpenVPN.exe", "C:\\Program Files\\Kestrova", true},
           {"D:\\Other\\Kestrova Helper.exe", "C:\\Program Files\\Kestrova", true},
           {"C:\\Windows\\explorer.exe", "C:\\Program Files\\Kestrova", false},
           {"", "C:\\Program Files\\Kestrova", false},
       }) {
    // Every row has the display name kestrovad.exe, yet two kinds of row are still not ours: the
    // decision rests on the image path, not on the name a process shows.
    EXPECT_EQ(upgrade::IsOurs(Holder{1, "kestrovad.exe", c.image, ""}, c.dir), c.ours) << c.image;
  }
}

// The display name falls back in steps: the given name, then the file name of the image with
// either kind of slash, then the PID. The longer text leaves out the image and the service when
// they are empty.
TEST(Holder, DisplayAndString) {
  struct Case {
    Holder h;
    std::string display, text;
  };
  for (const Case& c : std::vector<Case>{
           {{4120, "Explorer", "C:\\Windows\\explorer.exe", ""},
            "Explorer",
            "Explorer (PID 4120, C:\\Windows\\explorer.exe)"},
           {{9, "", "C:/Tools/avp.exe", "AVP"}, "avp.exe", "avp.exe (PID 9, C:/Tools/avp.exe, service AVP)"},
           {{31, "", "", ""}, "PID 31", "PID 31 (PID 31)"},
       }) {
    EXPECT_EQ(c.h.display(), c.display);
    EXPECT_EQ(c.h.String(), c.text);
  }
}

// Repeats are dropped by displayed name, not by PID, and the first spelling is kept. Entries 4 and
// 5 take their names from the image and differ in the case of É, so the comparison has to fold
// letters beyond ASCII too.
TEST(BlockedError, NamesDropRepeatsIgnoringCase) {
  const base::Error cause = base::New("cause");
  upgrade::BlockedError e("C:\\K",
                           {{1, "Explorer", "", ""},
                            {2, "explorer", "", ""},
                            {3, "Code", "", ""},
                            {4, "", "C:\\É.exe", ""},
                            {5, "", "D:\\é.EXE", ""}},
                           cause);
  EXPECT_THAT(e.Names(), ElementsAre("Explorer", "Code", "É.exe"));
  // The cause stays reachable through the wrapper, so a caller can still test for the underlying
  // error.
  EXPECT_TRUE(base::Is(base::Make<upgrade::BlockedError>(e), cause));
}

}  // namespace
