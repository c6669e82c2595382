// The install pipeline against fakes: step order and texts on success, the exact
// error of every failing step with nothing run after it, the non-fatal steps, the
// .NET progress texts and the closing notices.
#include "setup/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "applylock/applylock_errors.h"
#include "base/fmt.h"
#include "fakes/pipeline_steps.h"
#include "fakes/test_tempdir.h"
#include "instmsg/errors.h"
#include "instmsg/kinds.h"
#include "instmsg/messages.h"
#include "setup/classify.h"
#include "upgrade/rollback_errors.h"
#include "upgrade/swap_errors.h"

namespace {

using namespace std::chrono_literals;

// The pipeline over the shared fakes, on a fresh Program Files folder (the real one
// of a temporary folder on Windows, a mapped C: on Linux). Names the fakes' parts the
// way the tests below use them.
class Fake {
 public:
  // Members are initialised in declaration order, not in the order of this list: dir_ first, then
  // fs_, which may map dir_'s path, then i, which takes *fs_, and last the references into i.
  // Moving a declaration at the end of the class could bind a reference to a part that is not
  // built yet.
  Fake()
#ifdef _WIN32
      : fs_(host::NativeFileSystem()),
#else
      : fs_(host::MappedFileSystem(dir_.path())),
#endif
        i(*fs_),
        calls(i.rec.calls),
        fail(i.rec.fail),
        phases(i.rec.phases),
        log(i.user.log),
        boxes(i.user.boxes),
        clock(i.user.clock),
        verdict(i.preflight.verdict),
        installedVersion(i.preflight.installedVersion),
        installDir(i.preflight.installDir) {
#ifdef _WIN32
    installDir = dir_.path() + "\\Kestrova";
#endif
    std::filesystem::create_directories(host("C:\\Program Files"));
    i.user.shown = [this](const std::string& line) { return shown(line); };
  }

  // The host path of a Windows path under the fake drive.
  std::string host(const std::string& winPath) const {
#ifdef _WIN32
    // The prefix "C:\Program Files" is 16 characters long and stands for the temporary folder
    // itself. Paths already below that folder, such as installDir, fall through unchanged.
    if (winPath.rfind("C:\\Program Files", 0) == 0) return dir_.path() + winPath.substr(16);
    return winPath;
#else
    // Drops "C:\" and turns the separators round: C:\Program Files\Kestrova becomes /C/Program
    // Files/Kestrova under the temporary folder.
    std::string p = winPath.substr(3);
    for (char& c : p) c = c == '\\' ? '/' : c;
    return dir_.path() + "/C/" + p;
#endif
  }
  // A path as the tests write it: the temporary folder shown as the Program Files it
  // stands for.
  std::string shown(std::string p) const {
#ifdef _WIN32
    for (size_t at; (at = p.find(dir_.path())) != std::string::npos;) {
      p.replace(at, dir_.path().size(), "C:\\Program Files");
    }
#endif
    return p;
  }
  bool exists(const std::string& winPath) const { return std::filesystem::exists(host(winPath)); }
  void makeDir(const std::string& winPath) const { std::filesystem::create_directories(host(winPath)); }

  base::Error run(const setup::InstallOptions& opt = {}) { return i.run(pc, opt); }

 private:
  testutil::TempDir dir_;
  std::shared_ptr<host::FileSystem> fs_;

 public:
  testutil::FakeInstall i;
  progress::ProgressController pc;
  // From here on the members are aliases into i. Assigning to one, as LaunchChoices does with
  // fail, replaces the fake's own data, so it must happen before run to have an effect.
  std::vector<std::string>& calls;
  std::map<std::string, base::Error>& fail;
  std::map<std::string, progress::Progress>& phases;
  std::vector<std::string>& log;
  std::vector<testutil::FakeUser::Box>& boxes;
  base::FakeClock& clock;
  floorgate::Result& verdict;
  std::string& installedVersion;
  std::string& installDir;
};

// Names as the fakes record them for a run with no failures, no stale directories and the default
// token launch. upTo cuts its prefixes out of this list, so a step added to the pipeline has to be
// added here in its place.
const std::vector<std::string> kAllSteps = {
    "detect",  "installDir",  "lock",       "versionFromBinary", "netfx",   "purge",
    "recover", "legacy",      "purgeAgain", "extract",           "verify",  "swap",
    "roll",    "arp",         "startMenu",  "desktop",           "logsDir", "ngen",
    "release", "tokenLaunch", "unlock"};

TEST(RunInstall, SuccessRunsEveryStepInOrder) {
  Fake f;
  ASSERT_FALSE(f.run());
  EXPECT_EQ(f.calls, kAllSteps);
  EXPECT_EQ(
      f.log,
      (std::vector<std::string>{
          "[install] floor gate: Windows 7 SP1 build 7601 \u2014 at the Windows 7 SP1 floor, proceeding",
          "[install] preparing",
          "[install] target: C:\\Program Files\\Kestrova",
          "[install] removing previous version (legacy migration)",
          "[install] extracting payload to staging dir",
          "[install] verifying payload hashes",
          "[install] engine layout OK",
          "[install] registering Kestrova Service",
          "[install] writing shortcuts and ARP entry",
          "[install] launching Kestrova de-elevated",
          "[install] complete",
      }));
  EXPECT_TRUE(f.boxes.empty());
  // The clock is a fake that records what it was asked to sleep; the list has to hold one 1200 ms
  // pause and nothing else.
  EXPECT_EQ(f.clock.Slept(), std::vector<base::Duration>{1200ms});
  EXPECT_EQ(f.shown(f.i.netfx.workDir), "C:\\Program Files\\Kestrova.netfx");
  EXPECT_EQ(f.shown(f.i.launch.launchedApp), "C:\\Program Files\\Kestrova\\app\\Kestrova.exe");
  EXPECT_EQ(f.i.postSwap.roll.serviceName, "Kestrova Service");
  EXPECT_EQ(f.i.postSwap.roll.targetVersion, KV_TARGET_VERSION);
  EXPECT_EQ(f.i.postSwap.roll.previous, f.installDir + ".old");
  EXPECT_EQ(f.pc.Get(), (progress::Progress{"Ready \u2014 launching Kestrova\u2026", 100}));
  EXPECT_EQ(f.i.preflight.lockWait, 5s);
  EXPECT_EQ(f.i.postSwap.roll.freshDocument, "") << "no -fresh, nothing to commit";
  EXPECT_EQ(f.i.repair.slotsSwept,
            (std::vector<std::string>{f.installDir + ".staging", f.installDir + ".old"}))
      << "rotated slots are swept on every run, stale directory or not";
  EXPECT_EQ(f.i.repair.stateDirSecured, 1) << "the state folder is re-secured before the health window";

  // Each step sees the phase of its row.
  std::map<std::string, progress::Progress> want = {
      {"purge", {"Preparing\u2026", 5}},
      {"legacy", {"Removing previous version\u2026", 12}},
      {"extract", {"Extracting\u2026", 25}},
      {"verify", {"Verifying\u2026", 45}},
      {"swap", {"Installing tunnel engines\u2026", 60}},
      {"roll", {"Registering secure service\u2026", 78}},
      {"arp", {"Creating shortcuts\u2026", 90}},
      {"release", {"Ready \u2014 launching Kestrova\u2026", 100}},
  };
  // operator[] creates an empty Progress for a step that recorded none, so a step that did not run
  // shows up as a mismatch rather than a crash.
  for (const auto& [step, progress] : want) EXPECT_EQ(f.phases[step], progress) << step;
}

TEST(RunInstall, NoticesComeAfterThePauseInOrderAndBeforeTheLockIsReleased) {
  Fake f;
  // Two independent reasons for a notice are set up at once, neither of them fatal, so the order
  // of the boxes can be checked: the failed launch comes before the restart.
  f.i.netfx.reboot = true;
  f.fail["tokenLaunch"] = base::New("no shell token");
  ASSERT_FALSE(f.run());
  ASSERT_EQ(f.boxes.size(), 2u);
  EXPECT_EQ(f.boxes[0].body, instmsg::Body(instmsg::Kind::LaunchFailed));
  EXPECT_EQ(f.boxes[1].body, instmsg::Body(instmsg::Kind::NetFxRestart));
  for (const auto& b : f.boxes) {
    EXPECT_EQ(b.caption, instmsg::kCaption);
    EXPECT_FALSE(b.isError);
    EXPECT_EQ(b.pausesBefore, 1u) << "the window shows the 100 % phase before any notice";
    EXPECT_EQ(b.lastLog, "[install] complete");
  }
  // The lock has to outlast both boxes: were unlock recorded before them, another install could
  // start while this one still has notices open.
  EXPECT_EQ(std::vector<std::string>(f.calls.end() - 3, f.calls.end()),
            (std::vector<std::string>{"box", "box", "unlock"}));
  EXPECT_EQ(f.log.end()[-2],
            "[install] warning: de-elevated launch failed (no shell token) -- not starting the app elevated; "
            "use the "
            "Kestrova shortcut");
  EXPECT_EQ(f.log.back(), "[install] complete");
}

TEST(RunInstall, LaunchChoices) {
  struct Case {
    const char* name;
    bool shellPreferred;
    std::map<std::string, base::Error> fail;
    // The .NET release number: 528040 still launches and 528039 does not, which pins the boundary
    // from both sides.
    uint32_t release;
    std::vector<std::string> launchCalls;  // the launch steps run, in order
    std::vector<std::string> warnings;
    bool notice;
  } cases[] = {
      {"shell preferred and works", true, {}, 528040, {"shellLaunch"}, {}, false},
      {"shell fails, token works",
       true,
       {{"shellLaunch", base::New("explorer not running")}},
       533320,
       {"shellLaunch", "tokenLaunch"},
       {"[install] warning: shell launch failed (explorer not running) \u2014 trying the token launch"},
       false},
      {".NET below 4.8",
       false,
       {},
       528039,
       {},
       {"[install] warning: .NET Framework 4.8 is not detected -- not launching Kestrova"},
       false},
      {".NET release unreadable",
       true,
       {{"release", base::New("NDP Release value not present")}},
       0,
       {},
       {"[install] warning: .NET Framework 4.8 is not detected -- not launching Kestrova"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.i.launch.shellPreferred = c.shellPreferred;
    f.fail = c.fail;
    // In the unreadable case the release step fails as well, and the run is expected to treat that
    // like a version too old: it warns, launches nothing and still succeeds.
    f.i.netfx.release = c.release;
    ASSERT_FALSE(f.run());
    std::vector<std::string> launches;
    for (const auto& call : f.calls) {
      if (call == "shellLaunch" || call == "tokenLaunch") launches.push_back(call);
    }
    EXPECT_EQ(launches, c.launchCalls);
    std::vector<std::string> warnings;
    for (const auto& l : f.log) {
      if (l.find("warning") != std::string::npos) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_TRUE(f.boxes.empty());
  }
}

TEST(RunInstall, NonFatalStepsOnlyLog) {
  Fake f;
  // Five failing steps and two doubtful verdict fields add up to the seven warnings expected
  // below, while the calls still match a full run.
  for (const char* step : {"legacy", "arp", "startMenu", "desktop", "logsDir"}) {
    f.fail[step] = base::Errorf("%s broke", step);
  }
  f.verdict.Sha2SigningPresent = false;
  // Missing Windows 7 updates lead to a warning that joins the two items with "; ", unlike the
  // Win8 kind, which ends the run in RefusalsBeforeAnyChange.
  f.verdict.NetFx = {floorgate::PrereqKind::Win7Updates,
                     {"KB4490628", "Microsoft Root Certificate Authority 2011"}};
  ASSERT_FALSE(f.run());
  EXPECT_EQ(f.calls, kAllSteps);
  std::vector<std::string> warnings;
  for (const auto& l : f.log) {
    if (l.find("warning") != std::string::npos) warnings.push_back(l);
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "[install] warning: Windows 7 SP1 detected, but KB4474419 (the SHA-2 code-signing update) could "
          "not be "
          "confirmed installed. WinTun driver load and the auto-updater's signature verification may fail "
          "\u2014 "
          "please install KB4474419.",
          "[install] warning: .NET Framework 4.8 prerequisites not confirmed: KB4490628; Microsoft Root "
          "Certificate Authority 2011",
          "[install] warning: legacy migration: legacy broke (continuing)",
          "[install] warning: ARP entry failed (non-fatal): arp broke",
          "[install] warning: start-menu shortcut failed (non-fatal): startMenu broke",
          "[install] warning: desktop shortcut failed (non-fatal): desktop broke",
          "[install] warning: shared logs dir ACL failed (non-fatal, processes fall back to per-user logs): "
          "logsDir broke",
      }));
}

// The calls up to and including a step, then whatever the failure must still do.
std::vector<std::string> upTo(const std::string& step, std::vector<std::string> after) {
  std::vector<std::string> out;
  // Example: upTo("netfx", {"unlock"}) gives detect, installDir, lock, versionFromBinary, netfx,
  // unlock. A name that is not in kAllSteps doesn't break the loop and yields the whole list, so a
  // misspelt step makes the comparison fail.
  for (const auto& s : kAllSteps) {
    out.push_back(s);
    if (s == step) break;
  }
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

TEST(RunInstall, EachFailingStepReturnsItsErrorAndStops) {
  const base::Error cause = base::New("cause");
  struct Case {
    const char* step;
    std::string text;
    // The cleanup depends on how far the run came. A failed lock leaves nothing to unlock; from
    // netfx on the lock is given back; for verify, swap and roll the result is settled first,
    // after the staging tree has been undone.
    std::vector<std::string> after;  // calls after the failing step
    std::string lastLog;             // "" when the failure logs nothing of its own
  } cases[] = {
      {"installDir", "cause", {}, "[install] preparing"},
      {"lock", "cause", {}, "[install] apply lock: cause"},
      {"netfx", "cause", {"unlock"}, ""},
      {"purge",
       "install: pending reboot-deletes of the previous install could not be cleared: cause",
       {"unlock"},
       "[install] cannot clear the previous install's pending reboot-deletes: cause -- restart Windows, then "
       "run "
       "Setup again (a restart with them still queued would delete the new install)"},
      {"recover", "cause", {"unlock"}, ""},
      {"extract",
       "install: extract payload: cause",
       {"unlock"},
       "[install] extracting payload to staging dir"},
      {"verify",
       "install: payload verification failed: cause",
       {"settle", "unlock"},
       "[install] undo: staging tree C:\\Program Files\\Kestrova.staging: done"},
      {"swap",
       "install: swap staging into install: cause",
       {"settle", "unlock"},
       "[install] undo: staging tree C:\\Program Files\\Kestrova.staging: done"},
      {"roll",
       "cause",
       {"settle", "unlock"},
       "[install] undo: staging tree C:\\Program Files\\Kestrova.staging: done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Fake f;
    f.fail[c.step] = cause;
    base::Error err = f.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(base::Is(err, cause));
    EXPECT_EQ(f.calls, upTo(c.step, c.after));
    if (!c.lastLog.empty()) {
      EXPECT_EQ(f.shown(f.log.back()), c.lastLog);
    }
    EXPECT_FALSE(f.exists(f.installDir + ".staging")) << "no staging tree is left behind";
    EXPECT_TRUE(f.boxes.empty());
  }
}

TEST(RunInstall, NetFxFailureCarriesThePrerequisiteKind) {
  Fake f;
  f.verdict.NetFx = {floorgate::PrereqKind::Win7Updates, {"KB4490628"}};
  const base::Error cause = base::New("netfx: setup failed [exit 1603]");
  f.fail["netfx"] = cause;
  base::Error err = f.run();
  // As finds the typed error that ties the netfx failure to the prerequisite the floor gate had
  // reported. The cause itself has to be kept unchanged in Err, and the Win7Updates verdict turns
  // into the matching message kind.
  auto step = base::As<instmsg::NetFxStepError>(err);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Err, cause);
  EXPECT_EQ(step->Prereq, instmsg::Kind::NetFxWin7Updates);
}

TEST(RunInstall, RefusalsBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(Fake&)> setup;
    std::vector<std::string> calls;
    std::string text;
    instmsg::Kind kind;
  } cases[] = {
      {"below the floor",
       [](Fake& f) {
         // Both refusals are set, so this case also fixes their priority: the floor wins, the text
         // in NetFx is not used, and the kind is Generic instead of NetFxWin8.
         f.verdict.BelowFloor = true;
         f.verdict.NetFx = {floorgate::PrereqKind::Win8, {"ignored"}};
       },
       {"detect"},
       "This version needs Windows 7 SP1 or newer. Please install Service Pack 1 and update KB4474419.",
       instmsg::Kind::Generic},
      {"Windows 8",
       [](Fake& f) {
         // The single item doubles as the error text, word for word. The refusal follows detect
         // directly, before the lock is taken, so no unlock is expected.
         f.verdict.NetFx = {floorgate::PrereqKind::Win8,
                            {"Windows 8 is not supported by .NET Framework 4.8 (Windows 8.1 is)"}};
       },
       {"detect"},
       "Windows 8 is not supported by .NET Framework 4.8 (Windows 8.1 is)",
       instmsg::Kind::NetFxWin8},
      {"newer version installed",
       [](Fake& f) { f.installedVersion = "10.0.70"; },
       {"detect", "installDir", "lock", "versionFromBinary", "unlock"},
       "a newer Kestrova (10.0.70) is already installed; uninstall it first to install an older version",
       instmsg::Kind::Downgrade},
      {"apply lock busy",
       [](Fake& f) {
         // %w wraps the sentinel and %q doubles the backslashes, which is why the expected text
         // below has four in the source for each one in the path.
         f.fail["lock"] =
             base::Errorf("%w (%q)", applylock::ErrApplyInProgress, "C:\\Program Files\\Kestrova.apply.lock");
       },
       {"detect", "installDir", "lock"},
       "updatesig: another install or update is already in progress (\"C:\\\\Program "
       "Files\\\\Kestrova.apply.lock\")",
       instmsg::Kind::Busy},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    c.setup(f);
    base::Error err = f.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(setup::Classify(err), c.kind);
    // The downgrade is refused after the lock was taken, so that run ends with unlock; the busy
    // lock was not obtained and must not be released.
    EXPECT_EQ(f.calls, c.calls);
  }
  Fake refused;
  // Has to be above the version the pipeline installs, or there would be no downgrade to refuse.
  refused.installedVersion = "10.0.70";
  ASSERT_TRUE(refused.run());
  EXPECT_EQ(
      refused.log.back(),
      "[install] refused: a newer Kestrova (10.0.70) is already installed; uninstall it first to install an "
      "older version");
}

TEST(RunInstall, StaleDirectoriesAreClearedStagingFirst) {
  Fake f;
  // Created in the opposite order to the one expected, so the order of the calls can't come from
  // the order of creation.
  f.makeDir(f.installDir + ".old");
  f.makeDir(f.installDir + ".staging");
  ASSERT_FALSE(f.run());
  // Points at the call right after recover: the stale directories are cleared before the legacy
  // step and before extraction needs the staging name.
  auto at = std::find(f.calls.begin(), f.calls.end(), "recover") + 1;
  EXPECT_EQ(*at, "removeOrRotate " + f.installDir + ".staging");
  EXPECT_EQ(*(at + 1), "removeOrRotate " + f.installDir + ".old");
  EXPECT_NE(
      std::find(f.log.begin(), f.log.end(), "[install] cleaning stale dir C:\\Program Files\\Kestrova.old"),
      f.log.end());

  Fake g;
  g.makeDir(g.installDir + ".old");
  const base::Error cause = base::New("in use");
  // The key is the full recorded call, path included, so this fails the clearing of .old and would
  // leave one of .staging alone.
  g.fail["removeOrRotate " + g.installDir + ".old"] = cause;
  base::Error err = g.run();
  EXPECT_EQ(err.message(),
            base::Sprintf("install: stale dir %q could not be cleared: in use", g.installDir + ".old"));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(g.calls.back(), "unlock");
  EXPECT_EQ(g.calls.end()[-2], "removeOrRotate " + g.installDir + ".old");
}

// Whatever ends a run after the swap (a failing step, an exception, the window closed),
// the run's journal is undone, the last change first and each step logged, before the
// result is settled and the lock given back: the previous install is back on disk.
TEST(RunInstall, AnythingThatEndsTheRunAfterTheSwapUndoesItInReverse) {
  const base::Error cause = base::New("cause");
  struct Case {
    const char* what;
    // Runs before the pipeline and plants the fault. All three faults strike at roll, the first
    // step after the swap, so the same undo is expected for each.
    std::function<void(Fake&)> arrange;
    std::string firstLog;  // the line before the undo
  } cases[] = {
      {"a failing registration", [&](Fake& f) { f.fail["roll"] = cause; },
       "[install] post-swap failure (cause) -- rolling back to the previous install"},
      {"an exception", [](Fake& f) { f.i.rec.throws["roll"] = "boom"; },
       "[install] post-swap failure (install: service registration: unexpected exception: boom) -- rolling "
       "back to the previous install"},
      {"the window closed", [](Fake& f) { f.i.postSwap.onRoll = [&f] { EXPECT_TRUE(f.pc.RequestClose()); }; },
       "[install] post-swap failure (install: cancelled by the user) -- rolling back to the previous "
       "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake f;
    f.makeDir(f.installDir);
    // The temporary stream is closed at the end of this statement, so the file is on disk and not
    // held open when the run renames its folder.
    std::ofstream(f.host(f.installDir + "\\old.txt")) << "previous";
    c.arrange(f);
    base::Error err = f.run();
    ASSERT_TRUE(err);
    EXPECT_TRUE(f.exists(f.installDir + "\\old.txt")) << "the previous install is back";
    EXPECT_FALSE(f.exists(f.installDir + ".old"));
    EXPECT_FALSE(f.exists(f.installDir + ".staging"));
    EXPECT_EQ(f.calls.end()[-2], "settle");
    EXPECT_EQ(f.calls.back(), "unlock");
    EXPECT_TRUE(f.i.postSwap.settled.swapped);
    EXPECT_EQ(f.i.postSwap.settled.undoneSteps, 3u);
    std::vector<std::string> tail;
    for (const std::string& line : f.log) tail.push_back(f.shown(line));
    auto at = std::find(tail.begin(), tail.end(), c.firstLog);
    ASSERT_NE(at, tail.end()) << c.firstLog;
    const std::string pf = "C:\\Program Files\\Kestrova";
    // Undo lines name the change as it was made, not the reverse move, newest first. The new
    // install goes back to .staging, .old goes back to its place, and only then is the staging
    // tree removed; in another order the old install would find its name taken.
    EXPECT_EQ(std::vector<std::string>(at + 1, tail.end()),
              (std::vector<std::string>{
                  "[install] undo: rename " + pf + ".staging \u2192 " + pf + ": done",
                  "[install] undo: rename " + pf + " \u2192 " + pf + ".old: done",
                  "[install] undo: staging tree " + pf + ".staging: done",
              }));
  }
}

// The window closed while no change is open yet: nothing starts. (Closed while changes
// are open, the run itself ends with the cancel, undone: the case above.)
TEST(RunInstall, AWindowClosedBeforeAnyChangeStartsNothing) {
  Fake f;
  // RequestClose answers false here but true during roll in the test above, where the run ends
  // itself after undoing its changes.
  EXPECT_FALSE(f.pc.RequestClose()) << "nothing is open: the window may end the process";
  base::Error err = f.run();
  EXPECT_TRUE(base::Is(err, progress::ErrCancelledByUser));
  // The request is remembered and takes effect between purgeAgain and extract, so the steps before
  // staging still run and the lock is still returned.
  EXPECT_EQ(f.calls, upTo("purgeAgain", {"unlock"}));
  EXPECT_FALSE(f.exists(f.installDir + ".staging"));
}

// A fresh install has nothing to go back to: a failing post-swap step leaves the new
// install in place and its error stands.
TEST(RunInstall, AFreshInstallThatFailsItsChecksStays) {
  Fake f;
  f.fail["roll"] = base::New("unhealthy");
  // Tells the pipeline through the fake swap that there was no previous install; without it the
  // same roll failure would be undone and settled, as in the tests above.
  f.i.swap.freshInstall = true;
  base::Error err = f.run();
  EXPECT_EQ(err.message(), "unhealthy");
  EXPECT_TRUE(f.exists(f.installDir)) << "the new install stays";
  EXPECT_EQ(f.calls.back(), "unlock");
  // No undo takes place, so there is nothing to settle. Counting over all calls, rather than
  // looking at the tail, would find a settle at another point too.
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "settle"), 0);
}

// A failed swap is settled with what the undo showed; the settled result is the run's.
TEST(RunInstall, ASwapFailureIsSettledAfterTheUndo) {
  Fake f;
  auto blocked = base::Make<upgrade::BlockedError>(
      f.installDir, std::vector<processes::Holder>{{1, "Explorer", "", ""}}, base::New("rename"));
  f.fail["swap"] = blocked;
  // A result unlike the swap error, so the final comparison can tell which of the two came back
  // from run.
  base::Error settled = base::Make<upgrade::RollbackFailedError>(base::New("x"), true, base::Error(), 0);
  f.i.postSwap.settleResult = settled;
  base::Error err = f.run();
  EXPECT_EQ(err, settled) << "the settled result is returned as is";
  EXPECT_TRUE(base::Is(f.i.postSwap.settled.err, blocked));
  // False because the swap itself failed, in contrast to the roll failures above, where the flag
  // is true.
  EXPECT_FALSE(f.i.postSwap.settled.swapped);
}

TEST(RunInstall, NetFxProgressTextsAndReturnToPreparing) {
  Fake f;
  std::vector<std::string> published;
  f.i.netfx.events = [&](const setup::NetFxRequest& r) {
    auto step = [&](progress::NetFxProgress ev) {
      // Taken before the progress call, because it reports changes from this moment on; a signal
      // fetched afterwards would miss the update.
      auto sig = f.pc.Changed();
      r.progress(ev);
      // Records the text only if something was published, so repeats that leave the phase
      // unchanged don't appear in the list.
      if (sig->Fired()) published.push_back(f.pc.Get().Phase);
      EXPECT_EQ(f.pc.Get().Percent, 5);
    };
    const int64_t total = 3 * 1048576 + 524288;  // 3.5 MiB
    step({progress::PhaseChecking, 0, 0});
    // 3.5 MiB in 64 KiB steps makes 57 calls, yet four texts are expected: megabytes are rounded
    // down, so the text moves on at 1 MiB (call 17), 2 MiB and 3 MiB, and the total of 3670016
    // bytes shows as 3.
    for (int64_t done = 0; done <= total; done += 65536) step({progress::PhaseDownloading, done, total});
    step({progress::PhaseVerifying, 0, total});
    step({progress::PhaseInstalling, 0, 0});
  };
  ASSERT_FALSE(f.run());
  EXPECT_EQ(published, (std::vector<std::string>{
                           "Checking .NET Framework\u2026",
                           "Downloading .NET Framework 4.8\u2026 0 / 3 MB",
                           "Downloading .NET Framework 4.8\u2026 1 / 3 MB",
                           "Downloading .NET Framework 4.8\u2026 2 / 3 MB",
                           "Downloading .NET Framework 4.8\u2026 3 / 3 MB",
                           "Verifying .NET Framework 4.8\u2026",
                           "Installing .NET Framework 4.8 (a few minutes)\u2026",
                       }));
  // purge follows netfx, so the preparing text has to be back by then.
  EXPECT_EQ(f.phases["purge"], (progress::Progress{"Preparing\u2026", 5}));
}

TEST(RunInstall, TheFreshnessDocumentReachesTheCommit) {
  Fake f;
  ASSERT_FALSE(f.run({"C:\\Users\\me\\fresh.json"}));
  EXPECT_EQ(f.i.postSwap.roll.freshDocument, "C:\\Users\\me\\fresh.json");
}

// An exception that escapes a step ends the install as a failing step would: an error
// naming the stage, nothing run after it, the apply lock given back when it was held.
TEST(RunInstall, AnExceptionFromAStepEndsTheInstallAndGivesBackTheLock) {
  struct Case {
    const char* step;
    std::string text;
    std::vector<std::string> after;
  } cases[] = {
      {"detect", "install: floor gate: unexpected exception: boom", {}},
      {"lock", "install: preparation: unexpected exception: boom", {}},
      {"netfx", "install: .NET Framework 4.8: unexpected exception: boom", {"unlock"}},
      {"extract", "install: staging: unexpected exception: boom", {"unlock"}},
      {"roll", "install: service registration: unexpected exception: boom", {"settle", "unlock"}},
      {"arp", "install: shell entries: unexpected exception: boom", {"unlock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Fake f;
    // Throws out of the step instead of returning an error. For arp the difference matters: a
    // returned error is a mere warning in NonFatalStepsOnlyLog, but an exception ends the install.
    f.i.rec.throws[c.step] = "boom";
    base::Error err = f.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(setup::Classify(err), instmsg::Kind::Generic);
    // An exception in lock leaves nothing to release. One in roll is settled after the undo, while
    // one in arp, once roll has succeeded, is not settled and just gives back the lock.
    EXPECT_EQ(f.calls, upTo(c.step, c.after));
    EXPECT_TRUE(f.boxes.empty());
  }
}

}  // namespace
