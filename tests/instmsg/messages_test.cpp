// Message bodies and classification: exact bidirectional bodies, the holders and
// installed-version additions, the first-match-wins kind of an error, and the
// downgrade refusal.
#include "instmsg/messages.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "installroll/errors.h"
#include "netfx/errors.h"
#include "swapcore/errors.h"
#include "applylock/applylock_errors.h"

namespace {

using instmsg::Kind;

// clang-format off
const std::string kBody3 = "\u202Bیه نصب دیگه روی این کامپیوتر در حال اجراست. صبر کن تموم بشه\u060C بعد دوباره نصب رو اجرا کن.\u202C\r\n\r\n\u202A\u200EAnother \u200Einstallation \u200Eis \u200Ealready \u200Erunning \u200Eon \u200Ethis \u200EPC. \u200EWait \u200Efor \u200Eit \u200Eto \u200Efinish, \u200Ethen \u200Erun \u200ESetup \u200Eagain.\u200E\u202C";
const std::string kBody1 = "\u202Bنصب \u202A.NET Framework 4.8\u202C تموم نشد\u060C برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. اینترنت رو چک کن و دوباره نصب رو اجرا کن.\u202C\r\n\r\n\u202A\u200E.NET \u200EFramework \u200E4.8 \u200Ecould \u200Enot \u200Ebe \u200Einstalled, \u200Eso \u200EKestrova \u200Ewas \u200Enot \u200Einstalled. \u200ENothing \u200Eon \u200Eyour \u200EPC \u200Ewas \u200Echanged. \u200ECheck \u200Eyour \u200Einternet \u200Econnection \u200Eand \u200Erun \u200ESetup \u200Eagain.\u200E\u202C";
const std::string kBody9Holders = "\u202Bنصب Kestrova تموم نشد چون یه برنامه\u200Cی دیگه پوشه\u200Cی Kestrova رو باز نگه داشته. Kestrova قبلی دست\u200Cنخورده موند و مثل قبل کار می\u200Cکنه. برنامه\u200Cای که پوشه\u200Cی Kestrova رو باز کرده (مثلا File Explorer یا آنتی\u200Cویروس) رو ببند\u060C یا ویندوز رو ری\u200Cاستارت کن و دوباره نصب رو اجرا کن. این برنامه\u200Cها پوشه رو باز نگه داشتن: \u202AExplorer\u202C\u060C \u202Aavp.exe\u202C.\u202C\r\n\r\n\u202A\u200EKestrova \u200Ecould \u200Enot \u200Ebe \u200Einstalled \u200Ebecause \u200Eanother \u200Eprogram \u200Eis \u200Eholding \u200Ethe \u200EKestrova \u200Efolder \u200Eopen. \u200EYour \u200Ecurrent \u200EKestrova \u200Ewas \u200Eleft \u200Euntouched \u200Eand \u200Estill \u200Eworks. \u200EClose \u200Ethe \u200Eprogram \u200Ethat \u200Ehas \u200Ethe \u200EKestrova \u200Efolder \u200Eopen \u200E(for \u200Eexample \u200EFile \u200EExplorer \u200Eor \u200Ean \u200Eantivirus \u200Escan), \u200Eor \u200Erestart \u200EWindows, \u200Ethen \u200Erun \u200ESetup \u200Eagain. \u200EFound \u200Eopen: \u200EExplorer, \u200Eavp.exe.\u200E\u202C";
const std::string kBody14Installed = "\u202Bنسخه\u200Cی جدیدتری از Kestrova از قبل نصبه\u060C برای همین این نصب انجام نشد و هیچ چیزی تغییر نکرد. اگه واقعا این نسخه\u200Cی قدیمی\u200Cتر رو می\u200Cخوای\u060C اول Kestrova فعلی رو حذف کن و بعد این نصب رو دوباره اجرا کن. نسخه\u200Cی نصب\u200Cشده: \u202A10.0.70\u202C.\u202C\r\n\r\n\u202A\u200EA \u200Enewer \u200Eversion \u200Eof \u200EKestrova \u200Eis \u200Ealready \u200Einstalled, \u200Eso \u200ESetup \u200Edid \u200Enot \u200Echange \u200Eanything. \u200EIf \u200Eyou \u200Ereally \u200Ewant \u200Ethis \u200Eolder \u200Eversion, \u200Euninstall \u200EKestrova \u200Efirst, \u200Ethen \u200Erun \u200Ethis \u200ESetup \u200Eagain. \u200EInstalled \u200Eversion: \u200E10.0.70.\u200E\u202C";
// clang-format on

const std::string kLRE = "\u202A", kPDF = "\u202C", kLRM = "\u200E";

TEST(Body, WholeBodiesAreExact) {
  EXPECT_EQ(instmsg::Body(instmsg::Kind::NetFxBusy), kBody3);
  EXPECT_EQ(instmsg::Body(instmsg::Kind::NetFxFailed), kBody1);
}

// The Persian half must show the product name left to right, and each English word
// must be anchored by a left-to-right mark, whatever the kind.
TEST(Body, DirectionMarksHoldForEveryKind) {
  for (Kind k = 0; k <= 15; ++k) {
    SCOPED_TRACE(k);
    std::string body = instmsg::Body(k);
    size_t split = body.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string fa = body.substr(0, split), en = body.substr(split + 4);
    for (size_t p = 0; (p = fa.find(".NET Framework 4.8", p)) != std::string::npos; ++p) {
      ASSERT_GE(p, kLRE.size());
      EXPECT_EQ(fa.substr(p - kLRE.size(), kLRE.size()), kLRE);
      EXPECT_EQ(fa.substr(p + 18, kPDF.size()), kPDF);
    }
    for (size_t p = 0; (p = en.find(' ', p)) != std::string::npos; ++p) {
      EXPECT_EQ(en.substr(p + 1, kLRM.size()), kLRM);
    }
    EXPECT_EQ(en.substr(0, kLRE.size() + kLRM.size()), kLRE + kLRM);
    EXPECT_EQ(en.substr(en.size() - kLRM.size() - kPDF.size()), kLRM + kPDF);
  }
}

base::Error blocked(std::vector<swapcore::Holder> holders) {
  return base::Make<swapcore::BlockedError>("C:\\Program Files\\Kestrova", std::move(holders),
                                            base::New("rename: access denied"));
}

TEST(BodyFor, NamesHoldersOnceEachInHolderOrder) {
  base::Error err = base::Errorf("install: swap staging into install: %w",
                                 blocked({{4120, "Explorer", "C:\\Windows\\explorer.exe", ""},
                                          {77, "", "C:/av/avp.exe", ""},
                                          {4121, "EXPLORER", "", ""}}));
  EXPECT_EQ(instmsg::BodyFor(instmsg::Kind::FolderInUse, err), kBody9Holders);
}

TEST(BodyFor, FallsBackToThePlainBody) {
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
      {"unknown kind", 16, base::New("x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instmsg::BodyFor(c.kind, c.err), instmsg::Body(c.kind)) << c.name;
  }
}

TEST(BodyFor, NamesTheInstalledVersionOfARefusedDowngrade) {
  base::Error err =
      instmsg::CheckDowngrade([] { return base::Result<std::string>(" 10.0.70\n"); }, nullptr, "10.0.64");
  ASSERT_TRUE(err);
  EXPECT_EQ(instmsg::Classify(err), instmsg::Kind::Downgrade);
  EXPECT_EQ(instmsg::BodyFor(instmsg::Kind::Downgrade, base::Errorf("wrapped: %w", err)), kBody14Installed);
}

base::Error netfxStep(base::Error inner, Kind prereq) {
  return base::Make<instmsg::NetFxStepError>(std::move(inner), prereq);
}
base::Error exitErr(int code) { return base::Make<netfx::ExitError>(code, "setup failed"); }

TEST(Classify, FirstMatchWins) {
  base::Error rolledBack = base::Make<installroll::RolledBackError>(base::New("health"), true);
  auto failed = [](int remaining) {
    return base::Make<installroll::RollbackFailedError>(base::New("health"), false, base::New("restore"),
                                                        remaining);
  };
  base::Error busy = base::Errorf("%w (%q)", applylock::ErrApplyInProgress, "C:\\Kestrova.apply.lock");
  base::Error download = base::New("netfx: download: connection reset");
  struct Case {
    const char* name;
    base::Error err;
    Kind want;
  } cases[] = {
      {"success", base::Error(), instmsg::Kind::Generic},
      {"plain error", base::New("boom"), instmsg::Kind::Generic},
      {"rolled back", base::Errorf("install: %w", rolledBack), instmsg::Kind::RolledBack},
      {"rolled back beats blocked", base::Join(blocked({}), rolledBack), instmsg::Kind::RolledBack},
      {"rolled back around blocked", base::Make<installroll::RolledBackError>(blocked({}), false),
       instmsg::Kind::RolledBack},
      {"rollback failed, block lifted", failed(0), instmsg::Kind::UpdateFailedUnblocked},
      {"rollback failed, negative count", failed(-1), instmsg::Kind::UpdateFailedUnblocked},
      {"rollback failed, block remains", failed(2), instmsg::Kind::UpdateFailedBlocked},
      {"refused keeps its kind", base::Make<instmsg::RefusedError>(8, "Windows 8", ""),
       instmsg::Kind::NetFxWin8},
      {"apply lock busy", base::Errorf("install: %w", busy), instmsg::Kind::Busy},
      {"lock held once is not busy", applylock::ErrLockHeld, instmsg::Kind::Generic},
      {"blocked", base::Errorf("install: swap: %w", blocked({})), instmsg::Kind::FolderInUse},
      {"rollback failure around blocked",
       base::Make<installroll::RollbackFailedError>(blocked({}), true, base::Error(), 1),
       instmsg::Kind::UpdateFailedBlocked},
      {"exit error outside the .NET step", exitErr(1618), instmsg::Kind::Generic},
      {"disk space outside the .NET step", netfx::ErrNotEnoughSpace, instmsg::Kind::Generic},
      {"disk space", netfxStep(base::Errorf("netfx: %w", netfx::ErrNotEnoughSpace), 6),
       instmsg::Kind::NetFxDiskSpace},
      {"1618 whatever the prerequisite", netfxStep(exitErr(1618), 7), instmsg::Kind::NetFxBusy},
      {"download failure ignores the prerequisite", netfxStep(download, 6), instmsg::Kind::NetFxFailed},
      {"prerequisite 6", netfxStep(exitErr(1603), 6), instmsg::Kind::NetFxWin7Updates},
      {"prerequisite 7 beats 5100", netfxStep(exitErr(5100), 7), instmsg::Kind::NetFxWin81Update},
      {"prerequisite 8", netfxStep(exitErr(1603), 8), instmsg::Kind::NetFxWin8},
      {"5100 without a prerequisite", netfxStep(exitErr(5100), 0), instmsg::Kind::NetFxUnsupportedPC},
      {"other prerequisite kinds are ignored", netfxStep(exitErr(5100), 3), instmsg::Kind::NetFxUnsupportedPC},
      {"other exit code", netfxStep(exitErr(1603), 0), instmsg::Kind::NetFxFailed},
      {"wrapped .NET step", base::Errorf("install: %w", netfxStep(base::Errorf("run: %w", exitErr(1618)), 0)),
       instmsg::Kind::NetFxBusy},
  };
  for (const Case& c : cases) EXPECT_EQ(instmsg::Classify(c.err), c.want) << c.name;
}

TEST(CheckDowngrade, RefusesOnlyANewerReadableVersion) {
  using Src = versions::VersionSource;
  auto answer = [](std::string v) -> Src { return [v] { return base::Result<std::string>(v); }; };
  auto failing = [](base::Error e) -> Src { return [e] { return base::Result<std::string>(e); }; };
  Src notInstalled = failing(base::Errorf("%w: %s", versions::ErrNotInstalled, "C:\\x\\kestrovad.exe"));
  struct Case {
    const char* name;
    Src binary, registry;
    std::string installed;  // empty: no refusal
  } cases[] = {
      {"newer binary", answer("10.0.70"), answer("10.0.1"), "10.0.70"},
      {"same version", answer("10.0.64"), answer("10.0.99"), ""},
      {"older version", answer("10.0.9"), nullptr, ""},
      {"unparsable binary, newer registry", answer("kestrovad 10.0.70"), answer("10.1"), "10.1"},
      {"binary fails, newer registry", failing(base::New("timeout")), answer(" 10.0.100 "), "10.0.100"},
      {"binary missing ends the search", notInstalled, answer("99.0"), ""},
      {"nothing readable", failing(base::New("x")), failing(base::New("y")), ""},
      {"no sources", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = instmsg::CheckDowngrade(c.binary, c.registry, "10.0.64");
    if (c.installed.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    auto r = base::As<instmsg::RefusedError>(err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Kind, instmsg::Kind::Downgrade);
    EXPECT_EQ(r->Installed, c.installed);
    EXPECT_EQ(err.message(), "a newer Kestrova (" + c.installed +
                                 ") is already installed; uninstall it first to install an older version");
  }
}

}  // namespace
