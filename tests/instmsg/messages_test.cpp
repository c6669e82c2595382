// Message bodies: exact bidirectional bodies, the holders and installed-version
// additions, and the message kind of the floor gate's .NET verdict.
#include "instmsg/messages.h"

#include <gtest/gtest.h>

namespace {

using instmsg::Kind;

// clang-format off
const std::string kBody3 = "\u202Bیه نصب دیگه روی این کامپیوتر در حال اجراست. صبر کن تموم بشه\u060C بعد دوباره نصب رو اجرا کن.\u202C\r\n\r\n\u202A\u200EAnother \u200Einstallation \u200Eis \u200Ealready \u200Erunning \u200Eon \u200Ethis \u200EPC. \u200EWait \u200Efor \u200Eit \u200Eto \u200Efinish, \u200Ethen \u200Erun \u200ESetup \u200Eagain.\u200E\u202C";
// Layout shared by the bodies: a Persian paragraph between U+202B and U+202C, an empty line made
// of two CRLF pairs, then the English between U+202A and U+202C. Each English word has U+200E
// before it, and one more follows the final full stop.
const std::string kBody1 = "\u202Bنصب \u202A.NET Framework 4.8\u202C تموم نشد\u060C برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. اینترنت رو چک کن و دوباره نصب رو اجرا کن.\u202C\r\n\r\n\u202A\u200E.NET \u200EFramework \u200E4.8 \u200Ecould \u200Enot \u200Ebe \u200Einstalled, \u200Eso \u200EKestrova \u200Ewas \u200Enot \u200Einstalled. \u200ENothing \u200Eon \u200Eyour \u200EPC \u200Ewas \u200Echanged. \u200ECheck \u200Eyour \u200Einternet \u200Econnection \u200Eand \u200Erun \u200ESetup \u200Eagain.\u200E\u202C";
// The holder names close both halves. In the Persian, each name has its own U+202A and U+202C pair
// and U+060C separates them; in the English, a plain comma does, and each name gets a U+200E like
// any other word.
const std::string kBody9Holders = "\u202Bنصب Kestrova تموم نشد چون یه برنامه\u200Cی دیگه پوشه\u200Cی Kestrova رو باز نگه داشته. Kestrova قبلی دست\u200Cنخورده موند و مثل قبل کار می\u200Cکنه. برنامه\u200Cای که پوشه\u200Cی Kestrova رو باز کرده (مثلا File Explorer یا آنتی\u200Cویروس) رو ببند\u060C یا ویندوز رو ری\u200Cاستارت کن و دوباره نصب رو اجرا کن. این برنامه\u200Cها پوشه رو باز نگه داشتن: \u202AExplorer\u202C\u060C \u202Aavp.exe\u202C.\u202C\r\n\r\n\u202A\u200EKestrova \u200Ecould \u200Enot \u200Ebe \u200Einstalled \u200Ebecause \u200Eanother \u200Eprogram \u200Eis \u200Eholding \u200Ethe \u200EKestrova \u200Efolder \u200Eopen. \u200EYour \u200Ecurrent \u200EKestrova \u200Ewas \u200Eleft \u200Euntouched \u200Eand \u200Estill \u200Eworks. \u200EClose \u200Ethe \u200Eprogram \u200Ethat \u200Ehas \u200Ethe \u200EKestrova \u200Efolder \u200Eopen \u200E(for \u200Eexample \u200EFile \u200EExplorer \u200Eor \u200Ean \u200Eantivirus \u200Escan), \u200Eor \u200Erestart \u200EWindows, \u200Ethen \u200Erun \u200ESetup \u200Eagain. \u200EFound \u200Eopen: \u200EExplorer, \u200Eavp.exe.\u200E\u202C";
// The version is added as a last sentence to each half, and the full stop of the Persian one
// stands outside the embedded number.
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
  // The kinds are reached by casting 0 to 15, so a kind with a higher value is not checked until
  // this bound is raised.
  for (int i = 0; i <= 15; ++i) {
    SCOPED_TRACE(i);
    std::string body = instmsg::Body(static_cast<Kind>(i));
    size_t split = body.find("\r\n\r\n");
    // This must stop the test: with npos, split + 4 would wrap round to 3 and the halves below
    // would be nonsense.
    ASSERT_NE(split, std::string::npos);
    std::string fa = body.substr(0, split), en = body.substr(split + 4);
    // A Persian half without this name passes with no checks; ++p moves past a match so that the
    // search ends.
    for (size_t p = 0; (p = fa.find(".NET Framework 4.8", p)) != std::string::npos; ++p) {
      // Offsets are UTF-8 bytes and each mark takes three, so a match nearer the start would make
      // the unsigned subtraction below wrap.
      ASSERT_GE(p, kLRE.size());
      EXPECT_EQ(fa.substr(p - kLRE.size(), kLRE.size()), kLRE);
      // 18 is the length of ".NET Framework 4.8", so this looks right behind the name.
      EXPECT_EQ(fa.substr(p + 18, kPDF.size()), kPDF);
    }
    for (size_t p = 0; (p = en.find(' ', p)) != std::string::npos; ++p) {
      // Words are found by the space before them, so a double space would fail here too.
      EXPECT_EQ(en.substr(p + 1, kLRM.size()), kLRM);
    }
    // The first word has no space before it, so the loop above cannot see its mark.
    EXPECT_EQ(en.substr(0, kLRE.size() + kLRM.size()), kLRE + kLRM);
    EXPECT_EQ(en.substr(en.size() - kLRM.size() - kPDF.size()), kLRM + kPDF);
  }
}

TEST(BodyNaming, AddsTheNamesOrFallsBackToThePlainBody) {
  EXPECT_EQ(instmsg::BodyNamingHolders({"Explorer", "avp.exe"}), kBody9Holders);
  EXPECT_EQ(instmsg::BodyNamingInstalled("10.0.70"), kBody14Installed);
  // With nothing to name, the result must be the plain body, without an introduction that leads to
  // an empty list or version.
  EXPECT_EQ(instmsg::BodyNamingHolders({}), instmsg::Body(Kind::FolderInUse));
  EXPECT_EQ(instmsg::BodyNamingInstalled(""), instmsg::Body(Kind::Downgrade));
}

TEST(KindFor, MapsEachPrerequisiteVerdict) {
  // None has no prerequisite to report, so it gives the general message, while the other three
  // verdicts each get a kind of their own.
  EXPECT_EQ(instmsg::KindFor(floorgate::PrereqKind::None), Kind::Generic);
  EXPECT_EQ(instmsg::KindFor(floorgate::PrereqKind::Win7Updates), Kind::NetFxWin7Updates);
  EXPECT_EQ(instmsg::KindFor(floorgate::PrereqKind::Win81Update), Kind::NetFxWin81Update);
  EXPECT_EQ(instmsg::KindFor(floorgate::PrereqKind::Win8), Kind::NetFxWin8);
}

}  // namespace
