// The bilingual text of every failure kind. The Persian texts carry zero-width
// non-joiners inside some words (the verbal prefix, plurals, compounds); they are part
// of the spelling, so they are written as \u200c escapes to stay visible.
#include "instmsg/kinds.h"

namespace instmsg {

namespace {

// clang-format off
const KindText kTexts[16] = {
    // 0: Kind::Generic
    {"نصب Kestrova تموم نشد. جزئیاتش توی فایل گزارش نصب ذخیره شد. دوباره امتحان کن؛ اگه باز هم نشد، به پشتیبانی پیام بده.",
     "Kestrova could not be installed. The details were saved to the Setup log. Try again, and contact support if the problem continues."},
    // 1: Kind::NetFxFailed
    {"نصب .NET Framework 4.8 تموم نشد، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. اینترنت رو چک کن و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 could not be installed, so Kestrova was not installed. Nothing on your PC was changed. Check your internet connection and run Setup again."},
    // 2: Kind::NetFxDiskSpace
    {"فضای خالی دیسک برای نصب .NET Framework 4.8 کافی نیست. یه کم فضا خالی کن و دوباره نصب رو اجرا کن.",
     "There is not enough free disk space to install .NET Framework 4.8. Free some space and run Setup again."},
    // 3: Kind::NetFxBusy
    {"یه نصب دیگه روی این کامپیوتر در حال اجراست. صبر کن تموم بشه، بعد دوباره نصب رو اجرا کن.",
     "Another installation is already running on this PC. Wait for it to finish, then run Setup again."},
    // 4: Kind::NetFxUnsupportedPC
    {"این کامپیوتر شرایط لازم برای .NET Framework 4.8 رو نداره. ویندوز رو آپدیت کن و دوباره امتحان کن.",
     "This PC does not meet the requirements for .NET Framework 4.8. Update Windows and try again."},
    // 5: Kind::NetFxRestart
    {"نصب .NET Framework 4.8 تموم شد و Kestrova آماده\u200cست. برای اینکه نصب کامل بشه، بهتره یه بار کامپیوتر رو ری\u200cاستارت کنی.",
     ".NET Framework 4.8 was installed and Kestrova is ready. We recommend restarting your PC once to finish the setup."},
    // 6: Kind::NetFxWin7Updates
    {"نصب .NET Framework 4.8 تموم نشد، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. شاید این ویندوز آپدیت\u200cهای لازم رو نداشته باشه. از Windows Update آپدیت\u200cهای KB4474419 و KB4490628 رو نصب کن، کامپیوتر رو ری\u200cاستارت کن و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 could not be installed, so Kestrova was not installed. Nothing on your PC was changed. This copy of Windows may be missing updates that .NET Framework 4.8 needs. Install the updates KB4474419 and KB4490628 from Windows Update, restart your PC, and run Setup again."},
    // 7: Kind::NetFxWin81Update
    {"نصب .NET Framework 4.8 تموم نشد، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. شاید این ویندوز آپدیت لازم رو نداشته باشه. از Windows Update آپدیت KB2919355 رو نصب کن، کامپیوتر رو ری\u200cاستارت کن و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 could not be installed, so Kestrova was not installed. Nothing on your PC was changed. This copy of Windows may be missing an update that .NET Framework 4.8 needs. Install the update KB2919355 from Windows Update, restart your PC, and run Setup again."},
    // 8: Kind::NetFxWin8
    {"نصب .NET Framework 4.8 روی Windows 8 ممکن نیست، برای همین Kestrova هم نصب نشد. هیچ چیزی روی کامپیوتر تغییر نکرد. ویندوز رو به Windows 8.1 ارتقا بده و دوباره نصب رو اجرا کن.",
     ".NET Framework 4.8 cannot be installed on Windows 8, so Kestrova was not installed. Nothing on your PC was changed. Upgrade Windows to Windows 8.1 and run Setup again."},
    // 9: Kind::FolderInUse
    {"نصب Kestrova تموم نشد چون یه برنامه\u200cی دیگه پوشه\u200cی Kestrova رو باز نگه داشته. Kestrova قبلی دست\u200cنخورده موند و مثل قبل کار می\u200cکنه. برنامه\u200cای که پوشه\u200cی Kestrova رو باز کرده (مثلا File Explorer یا آنتی\u200cویروس) رو ببند، یا ویندوز رو ری\u200cاستارت کن و دوباره نصب رو اجرا کن.",
     "Kestrova could not be installed because another program is holding the Kestrova folder open. Your current Kestrova was left untouched and still works. Close the program that has the Kestrova folder open (for example File Explorer or an antivirus scan), or restart Windows, then run Setup again."},
    // 10: Kind::LaunchFailed
    {"برنامه آماده\u200cست، ولی خودش باز نشد. Kestrova رو از منوی Start یا میانبر روی دسکتاپ باز کن.",
     "Kestrova is ready, but it could not open by itself. Open Kestrova from the Start menu or the desktop shortcut."},
    // 11: Kind::UpdateFailedUnblocked
    {"آپدیت Kestrova تموم نشد و Kestrova هم نتونست اجرا بشه. کیل سوییچ خاموش شد و اینترنت دوباره کار می\u200cکنه. آخرین نسخه\u200cی Kestrova رو از سایت دانلود کن و دوباره نصب کن.",
     "The Kestrova update did not finish and Kestrova could not be started. The kill switch was turned off, so your internet connection works again. Download the latest Kestrova from our website and install it again."},
    // 12: Kind::RolledBack
    {"نصب نسخه\u200cی جدید Kestrova تموم نشد، برای همین نسخه\u200cی قبلی سر جاش برگشت و مثل قبل کار می\u200cکنه. اگه Kestrova خودش باز نشد، از منوی Start بازش کن. جزئیاتش توی فایل گزارش نصب ذخیره شد. بعدا دوباره امتحان کن؛ اگه باز هم نشد، به پشتیبانی پیام بده.",
     "The new version of Kestrova could not be installed, so your previous version was put back and works as before. If Kestrova does not open by itself, open it from the Start menu. The details were saved to the Setup log. Try again later, and contact support if the problem continues."},
    // 13: Kind::UpdateFailedBlocked
    {"آپدیت Kestrova تموم نشد و Kestrova هم نتونست اجرا بشه. کیل سوییچ کامل خاموش نشد و ممکنه اینترنت هنوز قطع باشه. ویندوز رو ری\u200cاستارت کن تا اینترنت دوباره کار کنه، بعد آخرین نسخه\u200cی Kestrova رو از سایت دانلود کن و دوباره نصب کن.",
     "The Kestrova update did not finish and Kestrova could not be started. The kill switch could not be fully turned off, so your internet connection may still be blocked. To get your internet back, restart Windows, then download the latest Kestrova from our website and install it again."},
    // 14: Kind::Downgrade
    {"نسخه\u200cی جدیدتری از Kestrova از قبل نصبه، برای همین این نصب انجام نشد و هیچ چیزی تغییر نکرد. اگه واقعا این نسخه\u200cی قدیمی\u200cتر رو می\u200cخوای، اول Kestrova فعلی رو حذف کن و بعد این نصب رو دوباره اجرا کن.",
     "A newer version of Kestrova is already installed, so Setup did not change anything. If you really want this older version, uninstall Kestrova first, then run this Setup again."},
    // 15: Kind::Busy
    {"نصب Kestrova شروع نشد چون یه آپدیت یا نصب دیگه در حال انجامه. هیچ چیزی روی کامپیوتر تغییر نکرد. صبر کن تموم بشه و دوباره نصب رو اجرا کن.",
     "Kestrova could not be installed because another Kestrova update or installation is already in progress. Nothing on your PC was changed. Wait for it to finish, then run Setup again."},
};
// clang-format on

}  // namespace

// Returns two pointers into string literals, so the result stays valid for the whole run and
// nobody frees it. The table holds only constant addresses and is ready before any dynamic
// initialization, so this can be called from any static initializer. Both pointers must be
// non-null, because the body builders turn them into strings without a check. The table has a
// fixed size of 16, so a row left out at the end would still compile and leave null pointers
// there, while a row left out in the middle would also shift every later kind to the wrong
// message.
KindText Text(Kind kind) {
  // The cast goes to a signed int, so a negative value stays negative and the lower bound below
  // catches it.
  int i = static_cast<int>(kind);
  // The range test runs before the table is indexed, so an out-of-range kind never reads past the
  // end. For example, 14 picks row 14 and 15 the last row, while -1, 0 and 16 all pick row 0. A
  // new kind numbered 16 needs three changes together: the enum value, a row at the end of the
  // table with the array size raised to 17, and the upper bound here. If the bound stayed at 15,
  // the new kind would silently show the generic text.
  return kTexts[i < 1 || i > 15 ? 0 : i];
}

// Names the notices rather than the errors, so a newly added kind counts as an error until it is
// listed here. A value outside the known range also gives true, which agrees with the generic
// failure text that Text picks for it. RolledBack is an error too, although the previous version
// works again, because the requested install did not happen. The value is what messageBoxStyle
// takes to choose the icon.
bool IsError(Kind kind) { return kind != Kind::NetFxRestart && kind != Kind::LaunchFailed; }

namespace detail {
const char* const kHoldersIntroFa = " این برنامه\u200cها پوشه رو باز نگه داشتن: ";
// Follows the downgrade text in the same way, with a leading space and a trailing colon and space,
// then the version and a full stop. It is used only when the installed version is known, so the
// sentence never ends in an empty value. Its English counterpart is in BodyNamingInstalled.
const char* const kInstalledIntroFa = " نسخه\u200cی نصب\u200cشده: ";
}  // namespace detail

}  // namespace instmsg
