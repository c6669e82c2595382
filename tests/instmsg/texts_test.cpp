// The failure texts: exact wording of every kind, the orthographic joiners that the
// Persian texts carry, and the fallback for unknown kinds.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "instmsg/kinds.h"

namespace {

// The texts as the product's wording document spells them. Its Persian lacks the
// zero-width non-joiners, which the shipped texts add at exactly the words in
// kJoinedWords below and nowhere else.
// clang-format off
const instmsg::KindText kDocumentTexts[16] = {
    {"نصب Kestrova تموم نشد. جزئیاتش توی فایل گزارش نصب ذخیره شد. دوباره امتحان کن؛ اگه باز هم نشد، به پشتیبانی پیام بده.",
     "Kestrova could not be installed. The details were saved to the Setup log. Try again, and contact support if the problem continues."},
    {"نصب .NET Framework 4.8 تموم نشد، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. اینترنت رو چک کن و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 could not be installed, so Kestrova was not installed. Nothing on your PC was changed. Check your internet connection and run Setup again."},
    {"فضای خالی دیسک برای نصب .NET Framework 4.8 کافی نیست. یه کم فضا خالی کن و دوباره نصب رو اجرا کن.",
     "There is not enough free disk space to install .NET Framework 4.8. Free some space and run Setup again."},
    {"یه نصب دیگه روی این کامپیوتر در حال اجراست. صبر کن تموم بشه، بعد دوباره نصب رو اجرا کن.",
     "Another installation is already running on this PC. Wait for it to finish, then run Setup again."},
    {"این کامپیوتر شرایط لازم برای .NET Framework 4.8 رو نداره. ویندوز رو آپدیت کن و دوباره امتحان کن.",
     "This PC does not meet the requirements for .NET Framework 4.8. Update Windows and try again."},
    {"نصب .NET Framework 4.8 تموم شد و Kestrova آمادهست. برای اینکه نصب کامل بشه، بهتره یه بار کامپیوتر رو ریاستارت کنی.",
     ".NET Framework 4.8 was installed and Kestrova is ready. We recommend restarting your PC once to finish the setup."},
    {"نصب .NET Framework 4.8 تموم نشد، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. شاید این ویندوز آپدیتهای لازم رو نداشته باشه. از Windows Update آپدیتهای KB4474419 و KB4490628 رو نصب کن، کامپیوتر رو ریاستارت کن و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 could not be installed, so Kestrova was not installed. Nothing on your PC was changed. This copy of Windows may be missing updates that .NET Framework 4.8 needs. Install the updates KB4474419 and KB4490628 from Windows Update, restart your PC, and run Setup again."},
    {"نصب .NET Framework 4.8 تموم نشد، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. شاید این ویندوز آپدیت لازم رو نداشته باشه. از Windows Update آپدیت KB2919355 رو نصب کن، کامپیوتر رو ریاستارت کن و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 could not be installed, so Kestrova was not installed. Nothing on your PC was changed. This copy of Windows may be missing an update that .NET Framework 4.8 needs. Install the update KB2919355 from Windows Update, restart your PC, and run Setup again."},
    {"نصب .NET Framework 4.8 روی Windows 8 ممکن نیست، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. ویندوز رو به Windows 8.1 ارتقا بده و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 cannot be installed on Windows 8, so Kestrova was not installed. Nothing on your PC was changed. Upgrade Windows to Windows 8.1 and run Setup again."},
    {"نصب Kestrova تموم نشد چون یه برنامهی دیگه پوشهی Kestrova رو باز نگه داشته. Kestrova قبلی دستنخورده موند و مثل قبل کار میکنه. برنامهای که پوشهی Kestrova رو باز کرده (مثلا File Explorer یا آنتیویروس) رو ببند، یا ویندوز رو ریاستارت کن و دوباره نصب رو اجرا کن.",
     "Kestrova could not be installed because another program is holding the Kestrova folder open. Your current Kestrova was left untouched and still works. Close the program that has the Kestrova folder open (for example File Explorer or an antivirus scan), or restart Windows, then run Setup again."},
    {"برنامه آمادهست، ولی خودش باز نشد. Kestrova رو از منوی Start یا میانبر روی دسکتاپ باز کن.",
     "Kestrova is ready, but it could not open by itself. Open Kestrova from the Start menu or the desktop shortcut."},
    {"آپدیت Kestrova تموم نشد و Kestrova هم نتونست اجرا بشه. کیل سوییچ خاموش شد و اینترنت دوباره کار میکنه. آخرین نسخهی Kestrova رو از سایت دانلود کن و دوباره نصب کن.",
     "The Kestrova update did not finish and Kestrova could not be started. The kill switch was turned off, so your internet connection works again. Download the latest Kestrova from our website and install it again."},
    {"نصب نسخهی جدید Kestrova تموم نشد، برای همین نسخهی قبلی سر جاش برگشت و مثل قبل کار میکنه. اگه Kestrova خودش باز نشد، از منوی Start بازش کن. جزئیاتش توی فایل گزارش نصب ذخیره شد. بعدا دوباره امتحان کن؛ اگه باز هم نشد، به پشتیبانی پیام بده.",
     "The new version of Kestrova could not be installed, so your previous version was put back and works as before. If Kestrova does not open by itself, open it from the Start menu. The details were saved to the Setup log. Try again later, and contact support if the problem continues."},
    {"آپدیت Kestrova تموم نشد و Kestrova هم نتونست اجرا بشه. کیل سوییچ کامل خاموش نشد و ممکنه اینترنت هنوز قطع باشه. ویندوز رو ریاستارت کن تا اینترنت دوباره کار کنه، بعد آخرین نسخهی Kestrova رو از سایت دانلود کن و دوباره نصب کن.",
     "The Kestrova update did not finish and Kestrova could not be started. The kill switch could not be fully turned off, so your internet connection may still be blocked. To get your internet back, restart Windows, then download the latest Kestrova from our website and install it again."},
    {"نسخهی جدیدتری از Kestrova از قبل نصبه، برای همین این نصب انجام نشد و هیچ چیزی تغییر نکرد. اگه واقعا این نسخهی قدیمیتر رو میخوای، اول Kestrova فعلی رو حذف کن و بعد این نصب رو دوباره اجرا کن.",
     "A newer version of Kestrova is already installed, so Setup did not change anything. If you really want this older version, uninstall Kestrova first, then run this Setup again."},
    {"نصب Kestrova شروع نشد چون یه آپدیت یا نصب دیگه در حال انجامه. هیچ چیزی روی کامپیوتر تغییر نکرد. صبر کن تموم بشه و دوباره نصب رو اجرا کن.",
     "Kestrova could not be installed because another Kestrova update or installation is already in progress. Nothing on your PC was changed. Wait for it to finish, then run Setup again."},
};
// clang-format on

const char* const kJoinedWords[] = {
    "\u0622\u0645\u0627\u062F\u0647\u200C\u0633\u062A",              // ready-is
    "\u0622\u0646\u062A\u06CC\u200C\u0648\u06CC\u0631\u0648\u0633",  // antivirus
    "\u0622\u067E\u062F\u06CC\u062A\u200C\u0647\u0627\u06CC",        // updates of
    "\u0628\u0631\u0646\u0627\u0645\u0647\u200C\u0627\u06CC",        // a program
    "\u0628\u0631\u0646\u0627\u0645\u0647\u200C\u0647\u0627",        // programs
    "\u0628\u0631\u0646\u0627\u0645\u0647\u200C\u06CC",              // program (ezafe)
    "\u062F\u0633\u062A\u200C\u0646\u062E\u0648\u0631\u062F\u0647",  // untouched
    "\u0631\u06CC\u200C\u0627\u0633\u062A\u0627\u0631\u062A",        // restart
    "\u0642\u062F\u06CC\u0645\u06CC\u200C\u062A\u0631",              // older
    "\u0645\u06CC\u200C\u062E\u0648\u0627\u06CC",                    // you want
    "\u0645\u06CC\u200C\u06A9\u0646\u0647",                          // it does
    "\u0646\u0633\u062E\u0647\u200C\u06CC",                          // version (ezafe)
    "\u0646\u0635\u0628\u200C\u0634\u062F\u0647",                    // installed
    "\u067E\u0648\u0634\u0647\u200C\u06CC",                          // folder (ezafe)
};

const std::string kZWNJ = "\u200C";

std::string withoutJoiners(std::string s) {
  for (size_t p; (p = s.find(kZWNJ)) != std::string::npos;) s.erase(p, kZWNJ.size());
  return s;
}

// Every word (run of non-space characters, trailing punctuation stripped) that
// carries a joiner.
std::set<std::string> joinedWords(const std::string& text) {
  std::set<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string w = text.substr(i, j - i);
    if (w.find(kZWNJ) != std::string::npos) {
      // Strip the punctuation around a word: parentheses, period, colon, Arabic comma.
      if (!w.empty() && w.front() == '(') w.erase(0, 1);
      for (bool again = true; again;) {
        again = false;
        for (const std::string tail : {"\u060C", ".", ":", ")"}) {
          if (w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0) {
            w.erase(w.size() - tail.size());
            again = true;
          }
        }
      }
      out.insert(w);
    }
    i = j + 1;
  }
  return out;
}

TEST(Texts, EnglishIsExactAndPersianDiffersOnlyByTheListedJoiners) {
  std::set<std::string> allowed(std::begin(kJoinedWords), std::end(kJoinedWords));
  std::set<std::string> seen;
  std::vector<std::string> persian;
  for (instmsg::Kind k = 0; k <= 15; ++k) persian.push_back(instmsg::Text(k).Persian);
  persian.push_back(instmsg::detail::kHoldersIntroFa);
  persian.push_back(instmsg::detail::kInstalledIntroFa);
  for (instmsg::Kind k = 0; k <= 15; ++k) {
    SCOPED_TRACE(k);
    instmsg::KindText t = instmsg::Text(k);
    EXPECT_EQ(std::string(t.English), kDocumentTexts[k].English);
    EXPECT_EQ(withoutJoiners(t.Persian), kDocumentTexts[k].Persian);
  }
  EXPECT_EQ(withoutJoiners(instmsg::detail::kHoldersIntroFa),
            " \u0627\u06CC\u0646 \u0628\u0631\u0646\u0627\u0645\u0647\u0647\u0627 \u067E\u0648\u0634\u0647 "
            "\u0631\u0648 \u0628\u0627\u0632 \u0646\u06AF\u0647 \u062F\u0627\u0634\u062A\u0646: ");
  EXPECT_EQ(withoutJoiners(instmsg::detail::kInstalledIntroFa),
            " \u0646\u0633\u062E\u0647\u06CC \u0646\u0635\u0628\u0634\u062F\u0647: ");
  for (const std::string& p : persian) {
    for (const std::string& w : joinedWords(p)) {
      EXPECT_TRUE(allowed.count(w)) << "joiner in an unlisted word: " << w;
      seen.insert(w);
    }
  }
  EXPECT_EQ(seen, allowed) << "every listed word carries its joiner somewhere";
}

TEST(Texts, KindsOutsideTheTableUseTheGenericTexts) {
  for (instmsg::Kind k : {-1, 16, 1000}) {
    EXPECT_STREQ(instmsg::Text(k).Persian, instmsg::Text(instmsg::Kind::Generic).Persian) << k;
    EXPECT_STREQ(instmsg::Text(k).English, instmsg::Text(instmsg::Kind::Generic).English) << k;
  }
}

TEST(Texts, OnlyTheTwoNoticesAreNotErrors) {
  for (instmsg::Kind k = -1; k <= 16; ++k) {
    bool notice = k == instmsg::Kind::NetFxRestart || k == instmsg::Kind::LaunchFailed;
    EXPECT_EQ(instmsg::IsError(k), !notice) << k;
  }
}

}  // namespace
