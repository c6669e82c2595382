// Failure kinds: the small integer every way an install ends is mapped to, with the
// bilingual (Persian, English) message the user sees for it.
#pragma once

#include <string>

namespace instmsg {

// A failure kind. Any value outside 1..15 reads as Kind::Generic.
using Kind = int;

inline constexpr Kind Kind::Generic = 0;
inline constexpr Kind Kind::NetFxFailed = 1;
inline constexpr Kind Kind::NetFxDiskSpace = 2;
inline constexpr Kind Kind::NetFxBusy = 3;
inline constexpr Kind Kind::NetFxUnsupportedPC = 4;
inline constexpr Kind Kind::NetFxRestart = 5;  // a notice after success
inline constexpr Kind Kind::NetFxWin7Updates = 6;
inline constexpr Kind Kind::NetFxWin81Update = 7;
inline constexpr Kind Kind::NetFxWin8 = 8;
inline constexpr Kind Kind::FolderInUse = 9;
inline constexpr Kind Kind::LaunchFailed = 10;  // a notice after success
inline constexpr Kind Kind::UpdateFailedUnblocked = 11;
inline constexpr Kind Kind::RolledBack = 12;
inline constexpr Kind Kind::UpdateFailedBlocked = 13;
inline constexpr Kind Kind::Downgrade = 14;
inline constexpr Kind Kind::Busy = 15;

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
