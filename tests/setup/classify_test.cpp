// Failure classification: the first-match-wins kind of an error through wraps and
// joins, and the bodies that name what an error carries.
#include "setup/classify.h"

#include <gtest/gtest.h>

#include "applylock/applylock_errors.h"
#include "base/fmt.h"
#include "upgrade/rollback_errors.h"
#include "instmsg/errors.h"
#include "instmsg/messages.h"
#include "netfx/errors.h"
#include "upgrade/swap_errors.h"
#include "versions/version.h"

namespace {

using instmsg::Kind;

// Wraps a fixed rename error in a BlockedError that carries the given holders. An empty list is
// valid input and gives a blocked error that names nobody, which the fallback and classification
// tests below depend on.
base::Error blocked(std::vector<processes::Holder> holders) {
  return base::Make<upgrade::BlockedError>("C:\\Program Files\\Kestrova", std::move(holders),
                                            base::New("rename: access denied"));
}

// The three holders cover three ways to get a name. "Explorer" is taken as given, the empty name
// falls back to the last part of its path, so "C:/av/avp.exe" gives "avp.exe" even with forward
// slashes, and "EXPLORER" is dropped because it repeats the first name apart from case. The
// blocked error sits under a %w wrap, so BodyFor has to search the chain and not just the
// outermost error.
TEST(BodyFor, NamesHoldersOnceEachInHolderOrder) {
  base::Error err = base::Errorf("install: swap staging into install: %w",
                                 blocked({{4120, "Explorer", "C:\\Windows\\explorer.exe", ""},
                                          {77, "", "C:/av/avp.exe", ""},
                                          {4121, "EXPLORER", "", ""}}));
  EXPECT_EQ(setup::BodyFor(instmsg::Kind::FolderInUse, err),
            instmsg::BodyNamingHolders({"Explorer", "avp.exe"}));
}

// A body with names needs both the matching kind and an error that carries something to name. Each
// row breaks one of these conditions, and the result must then equal the plain instmsg::Body of
// the same kind, also for a value outside the known kinds.
TEST(BodyFor, FallsBackToThePlainBody) {
  // The last argument is the installed version. Left empty, it gives a refusal of the right kind
  // that has no version to put into the body.
  base::Error refusedNoVersion = base::Make<instmsg::RefusedError>(instmsg::Kind::Downgrade, "newer", "");
  struct Case {
    const char* name;
    Kind kind;
    base::Error err;
  } cases[] = {
      {"blocked without holders", instmsg::Kind::FolderInUse, blocked({})},
      {"kind 9 without a blocked error", instmsg::Kind::FolderInUse, base::New("x")},
      {"refusal without a version", instmsg::Kind::Downgrade, refusedNoVersion},
      {"kind 14 without a refusal", instmsg::Kind::Downgrade, base::New("x")},
      {"holders only matter for kind 9", instmsg::Kind::Generic, blocked({{1, "Explorer", "", ""}})},
      {"unknown kind", static_cast<Kind>(16), base::New("x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setup::BodyFor(c.kind, c.err), instmsg::Body(c.kind)) << c.name;
  }
}

// Uses the real downgrade check to make the refusal. The reader returns " 10.0.70\n", which is
// newer than the offered 10.0.64, and the body must name the trimmed "10.0.70". BodyFor gets the
// error under one more wrap, so the version has to be found through it.
TEST(BodyFor, NamesTheInstalledVersionOfARefusedDowngrade) {
  base::Error err =
      versions::CheckDowngrade([] { return base::Result<std::string>(" 10.0.70\n"); }, nullptr, "10.0.64");
  ASSERT_TRUE(err);
  EXPECT_EQ(setup::Classify(err), instmsg::Kind::Downgrade);
  EXPECT_EQ(setup::BodyFor(instmsg::Kind::Downgrade, base::Errorf("wrapped: %w", err)),
            instmsg::BodyNamingInstalled("10.0.70"));
}

// Marks an error as coming from the .NET step. Kind::Generic as the prerequisite stands for none
// found. Without this wrapper neither an exit code nor a lack of disk space leads to a .NET kind,
// as the two "outside the .NET step" rows show.
base::Error netfxStep(base::Error inner, Kind prereq) {
  return base::Make<instmsg::NetFxStepError>(std::move(inner), prereq);
}
base::Error exitErr(int code) { return base::Make<netfx::ExitError>(code, "setup failed"); }

// The rows pin the precedence between kinds. Within a .NET step, disk space and exit code 1618
// come before the prerequisite, a failure without an exit code ignores the prerequisite, and a
// prerequisite beats 5100. What is left becomes NetFxFailed. Moving a check inside Classify can
// break a row even when each check still works alone.
TEST(Classify, FirstMatchWins) {
  base::Error rolledBack = base::Make<upgrade::RolledBackError>(base::New("health"), true);
  // Builds a failed rollback with the given remaining count, which alone picks the kind here: 2
  // means the block remains, while 0 and -1 both count as lifted.
  auto failed = [](int remaining) {
    return base::Make<upgrade::RollbackFailedError>(base::New("health"), false, base::New("restore"),
                                                        remaining);
  };
  // Already a wrap of the sentinel. The table wraps it a second time, so the match has to work
  // through two levels.
  base::Error busy = base::Errorf("%w (%q)", applylock::ErrApplyInProgress, "C:\\Kestrova.apply.lock");
  // Carries no ExitError, so within a .NET step it must give NetFxFailed even when a prerequisite
  // is set.
  base::Error download = base::New("netfx: download: connection reset");
  // In the row that joins a blocked error with a rolled-back one, the blocked error comes first
  // and still loses. The order of the checks decides, not the position inside the join.
  struct Case {
    const char* name;
    base::Error err;
    Kind want;
  } cases[] = {
      {"success", base::Error(), instmsg::Kind::Generic},
      {"plain error", base::New("boom"), instmsg::Kind::Generic},
      {"rolled back", base::Errorf("install: %w", rolledBack), instmsg::Kind::RolledBack},
      {"rolled back beats blocked", base::Join(blocked({}), rolledBack), instmsg::Kind::RolledBack},
      {"rolled back around blocked", base::Make<upgrade::RolledBackError>(blocked({}), false),
       instmsg::Kind::RolledBack},
      {"rollback failed, block lifted", failed(0), instmsg::Kind::UpdateFailedUnblocked},
      {"rollback failed, negative count", failed(-1), instmsg::Kind::UpdateFailedUnblocked},
      {"rollback failed, block remains", failed(2), instmsg::Kind::UpdateFailedBlocked},
      {"refused keeps its kind", base::Make<instmsg::RefusedError>(Kind::NetFxWin8, "Windows 8", ""),
       instmsg::Kind::NetFxWin8},
      {"apply lock busy", base::Errorf("install: %w", busy), instmsg::Kind::Busy},
      {"lock held once is not busy", applylock::ErrLockHeld, instmsg::Kind::Generic},
      {"blocked", base::Errorf("install: swap: %w", blocked({})), instmsg::Kind::FolderInUse},
      {"rollback failure around blocked",
       base::Make<upgrade::RollbackFailedError>(blocked({}), true, base::Error(), 1),
       instmsg::Kind::UpdateFailedBlocked},
      {"exit error outside the .NET step", exitErr(1618), instmsg::Kind::Generic},
      {"disk space outside the .NET step", netfx::ErrNotEnoughSpace, instmsg::Kind::Generic},
      {"disk space", netfxStep(base::Errorf("netfx: %w", netfx::ErrNotEnoughSpace), Kind::NetFxWin7Updates),
       instmsg::Kind::NetFxDiskSpace},
      {"1618 whatever the prerequisite", netfxStep(exitErr(1618), Kind::NetFxWin81Update),
       instmsg::Kind::NetFxBusy},
      {"download failure ignores the prerequisite", netfxStep(download, Kind::NetFxWin7Updates),
       instmsg::Kind::NetFxFailed},
      {"prerequisite 6", netfxStep(exitErr(1603), Kind::NetFxWin7Updates), instmsg::Kind::NetFxWin7Updates},
      {"prerequisite 7 beats 5100", netfxStep(exitErr(5100), Kind::NetFxWin81Update),
       instmsg::Kind::NetFxWin81Update},
      {"prerequisite 8", netfxStep(exitErr(1603), Kind::NetFxWin8), instmsg::Kind::NetFxWin8},
      {"5100 without a prerequisite", netfxStep(exitErr(5100), Kind::Generic),
       instmsg::Kind::NetFxUnsupportedPC},
      {"other prerequisite kinds are ignored", netfxStep(exitErr(5100), Kind::NetFxBusy),
       instmsg::Kind::NetFxUnsupportedPC},
      {"other exit code", netfxStep(exitErr(1603), Kind::Generic), instmsg::Kind::NetFxFailed},
      {"wrapped .NET step",
       base::Errorf("install: %w", netfxStep(base::Errorf("run: %w", exitErr(1618)), Kind::Generic)),
       instmsg::Kind::NetFxBusy},
  };
  for (const Case& c : cases) EXPECT_EQ(setup::Classify(c.err), c.want) << c.name;
}

}  // namespace
