// The window's frame loop: its options on screen, a published phase showing on the
// next frame, Alt+F4 ending Run without error, and a broken font ending it with one.
#include "setup/ui/window.h"

#include <gtest/gtest.h>

#include "display.h"

namespace ui {
namespace {

std::wstring windowText(HWND h) {
  wchar_t buf[128] = {};
  GetWindowTextW(h, buf, 128);
  return buf;
}

TEST(Window, ShowsPhasesAndClosesOnAltF4) {
  KV_SKIP_WITHOUT_DISPLAY();
  progress::ProgressController pc;
  std::vector<FrameInfo> frames;
  RECT windowRect{}, clientRect{}, work{};
  LONG_PTR style = 0;
  std::wstring title;
  bool closeSent = false;

  RunOptions opt;
  opt.FramePeriod = base::Duration(0);  // frames as fast as they come: no waiting in a test
  opt.OnFrame = [&](const FrameInfo& f) {
    frames.push_back(f);
    if (f.Index == 0) {
      title = windowText(f.Window);
      style = GetWindowLongPtrW(f.Window, GWL_STYLE);
      GetWindowRect(f.Window, &windowRect);
      GetClientRect(f.Window, &clientRect);
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      GetMonitorInfoW(MonitorFromWindow(f.Window, MONITOR_DEFAULTTOPRIMARY), &mi);
      work = mi.rcWork;
    }
    if (f.Index == 1) pc.Update("Extracting…", 25);
    if (f.Index == 3 && !closeSent) {
      // Alt+F4 as the keyboard delivers it: a system key-down with the Alt bit set.
      PostMessageW(f.Window, WM_SYSKEYDOWN, VK_F4, LPARAM(1) | (LPARAM(1) << 29));
      closeSent = true;
    }
    if (f.Index == 200) PostMessageW(f.Window, WM_CLOSE, 0, 0);  // the test's own way out
  };
  base::Error err = ui::Run(pc, base::SystemClock(), opt);
  ASSERT_FALSE(err) << err.message();

  ASSERT_GE(frames.size(), 4u);
  EXPECT_LT(frames.size(), 200u) << "Alt+F4 did not close the window";
  EXPECT_EQ(title, kWindowTitle);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER));
  // 420 x 258 at the display's DPI (96 under Wine), the client area being the window.
  const scene::Point want = scene::WindowPixelSize(int(frames[0].Metrics.PxPerDp * 96));
  EXPECT_EQ(clientRect.right, want.X);
  EXPECT_EQ(clientRect.bottom, want.Y);
  EXPECT_EQ(windowRect.right - windowRect.left, want.X);
  EXPECT_EQ(frames[0].Metrics.Width, want.X);
  EXPECT_EQ(frames[0].Metrics.Height, want.Y);
  // Centred on the work area.
  EXPECT_LE(std::abs((windowRect.left - work.left) - (work.right - windowRect.right)), 1);
  EXPECT_LE(std::abs((windowRect.top - work.top) - (work.bottom - windowRect.bottom)), 1);

  EXPECT_EQ(frames[0].Shown.Phase, "Preparing…");
  EXPECT_EQ(frames[1].Shown.Phase, "Preparing…");
  EXPECT_EQ(frames[2].Shown.Phase, "Extracting…");  // the frame right after the update
  for (const auto& f : frames) {
    EXPECT_GE(f.T, 0.0f);
    EXPECT_LT(f.T, 1.0f);
  }
  EXPECT_EQ(FindWindowW(nullptr, kWindowTitle), nullptr);
}

// The window appears with its whole first frame already painted (the wordmark and
// the phase line), never as an empty or black panel.
TEST(Window, AppearsWithItsFirstFrame) {
  KV_SKIP_WITHOUT_DISPLAY();
  progress::ProgressController pc;
  RunOptions opt;
  int frames = 0, framesWhenShown = -1;
  bool createdFirst = false;
  std::vector<COLORREF> shown;
  opt.OnCreated = [&](HWND w) { createdFirst = !IsWindowVisible(w); };
  opt.OnShown = [&](HWND w) {
    framesWhenShown = frames;
    RECT rc;
    GetClientRect(w, &rc);
    HDC dc = GetDC(w);
    const int lx = rc.right * 3 / 8, cy = rc.bottom / 2;
    // A bottom corner, then the wordmark's row through the middle.
    shown.push_back(GetPixel(dc, 3, rc.bottom - 5));
    for (int x = lx; x < rc.right - lx; x++) shown.push_back(GetPixel(dc, x, cy));
    ReleaseDC(w, dc);
    PostMessageW(w, WM_CLOSE, 0, 0);
  };
  opt.OnFrame = [&](const FrameInfo&) { frames++; };
  base::Error err = ui::Run(pc, base::SystemClock(), opt);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(createdFirst);
  EXPECT_EQ(framesWhenShown, 0);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], RGB(scene::kBackground.R, scene::kBackground.G, scene::kBackground.B));
  // The wordmark's strokes: near-white or teal pixels across the middle row.
  int ink = 0;
  for (size_t i = 1; i < shown.size(); i++) ink += GetGValue(shown[i]) > 150;
  EXPECT_GT(ink, 3);
}

TEST(Window, BrokenFontEndsRunWithTheError) {
  KV_SKIP_WITHOUT_DISPLAY();
  progress::ProgressController pc;
  RunOptions opt;
  auto fonts = embeddedFonts();
  fonts[0].Bytes = "garbage";
  opt.Fonts = fonts;
  int frames = 0;
  opt.OnFrame = [&](const FrameInfo& f) {
    frames++;
    PostMessageW(f.Window, WM_CLOSE, 0, 0);
  };
  base::Error err = ui::Run(pc, base::SystemClock(), opt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "ui: font Roboto Regular: not an OpenType face");
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(FindWindowW(nullptr, kWindowTitle), nullptr);
}

}  // namespace
}  // namespace ui
