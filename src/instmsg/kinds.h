// Failure kinds: the small integer every way an install ends is mapped to, with the
// bilingual (Persian, English) message the user sees for it.
#pragma once

#include <string>

namespace instmsg {

// A failure kind: the one message every way an install ends maps to. Values are fixed
// (the texts table is indexed by them); a value outside 1..15 reads as Generic.
enum class Kind : int {
  Generic = 0,
  NetFxFailed = 1,
  NetFxDiskSpace = 2,
  NetFxBusy = 3,
  NetFxUnsupportedPC = 4,
  NetFxRestart = 5,  // a notice after success
  NetFxWin7Updates = 6,
  NetFxWin81Update = 7,
  NetFxWin8 = 8,
  FolderInUse = 9,
  LaunchFailed = 10,  // a notice after success
  UpdateFailedUnblocked = 11,
  RolledBack = 12,
  UpdateFailedBlocked = 13,
  Downgrade = 14,
  Busy = 15,
};

struct KindText {
  const char* Persian;
  const char* English;
};

// The two texts of a kind (kind 0's for anything outside 1..15).
KindText Text(Kind kind);

// False for the two notices after a successful install (kinds 5 and 10): they get
// the information icon, everything else the error icon.
bool IsError(Kind kind);

// The caption of every Setup message box ("install Kestrova" in Persian).
inline constexpr const char* kCaption = "نصب Kestrova";

namespace detail {
// The Persian fragments that introduce the holders' names and the installed version.
extern const char* const kHoldersIntroFa;
extern const char* const kInstalledIntroFa;
}  // namespace detail

}  // namespace instmsg
