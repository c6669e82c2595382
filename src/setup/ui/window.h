// Setup's only window: a borderless 420 x 258 dp panel centred on the screen that
// redraws the installer scene about sixty times a second from the progress controller
// until it is destroyed (closing it, Alt+F4 included, ends Run without error).
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "progress/progress.h"
#include "scene/scene.h"
#include "setup/ui/assets.h"

namespace ui {

inline constexpr wchar_t kWindowTitle[] = L"Kestrova Orvella Setup";
// The period at which frames are requested.
inline constexpr base::Duration kFramePeriod = std::chrono::nanoseconds(16'666'666);

// Runs the window on the calling thread until it is destroyed, its frames paced and its
// spinner turned by clock. Returns the error of the fonts or of the window (for the
// caller's fatal log); none after an ordinary close.
//
//   progress::ProgressController pc;
//   std::thread([&] { progress::RunDemoDriver(pc, clock); }).detach();
//   if (base::Error err = ui::Run(pc, clock)) log.Fatal(err.message());
//   base::Exit(0);
base::Error Run(progress::ProgressController& pc, base::Clock& clock);

// What one frame showed, for tests of the frame loop.
struct FrameInfo {
  HWND Window = nullptr;
  int Index = 0;  // 0 for the first frame
  scene::FrameMetrics Metrics;
  progress::Progress Shown;
  float T = 0;
};

struct RunOptions {
  base::Duration FramePeriod = kFramePeriod;
  // Called on the window's thread after each frame went to the window.
  std::function<void(const FrameInfo&)> OnFrame;
  // Called on the window's thread right after the window was created (still hidden).
  std::function<void(HWND)> OnCreated;
  // Called on the window's thread once the window is visible, before the first frame.
  std::function<void(HWND)> OnShown;
  // The faces to load instead of the embedded ones.
  std::optional<std::array<EmbeddedFont, 3>> Fonts;
};
base::Error Run(progress::ProgressController& pc, base::Clock& clock, const RunOptions& opt);

// Asks the desktop window manager for rounded corners (Windows 11); systems that do
// not know the request keep square corners. Never fails visibly.
void trySetRoundedCorners(HWND hwnd);

}  // namespace ui
