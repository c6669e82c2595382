// The window and its frame loop: a Win32 popup showing a bitmap that the installer scene
// is painted into in software, and a loop that dispatches the window's messages and
// brings the picture up to date every period, repainting only what changed.
#include "setup/ui/window.h"

#include <dwrite.h>

#include <cmath>
#include <string>

#include "base/syserr.h"
#include "base/win32_sysdll.h"
#include "scene/raster.h"
#include "setup/ui/com.h"
#include "setup/ui/dwrite_text.h"
#include "setup/ui/fonts.h"
#include "setup/ui/wic.h"

namespace ui {

namespace {

// DWrite.dll is no KnownDLL: its factory, the only entry point the window takes from
// it, comes from the system directory at run time (a copy beside the elevated Setup must
// never load). Same name as the header's import, as an object so that argument-dependent
// lookup cannot bring the header's function back.
constexpr HRESULT kNoEntryPoint = static_cast<HRESULT>(0x8007007FUL);  // from ERROR_PROC_NOT_FOUND

constexpr auto DWriteCreateFactory = [](DWRITE_FACTORY_TYPE type, REFIID riid, IUnknown** out) -> HRESULT {
  return base::win::CallSystem<decltype(&::DWriteCreateFactory), kNoEntryPoint>(
      L"dwrite.dll", "DWriteCreateFactory", type, riid, out);
};

constexpr wchar_t kClassName[] = L"KestrovaSetupWindow";
#ifndef WM_DPICHANGED
constexpr UINT WM_DPICHANGED = 0x02E0;
#endif
constexpr DWORD kCornerPreferenceAttr = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCornerRound = 2;            // DWMWCP_ROUND

// The window's picture: a top-down 32-bit bitmap selected into a memory DC, which the
// scene is painted into and the window copies from.
class FrameBitmap {
 public:
  FrameBitmap() = default;
  FrameBitmap(const FrameBitmap&) = delete;
  FrameBitmap& operator=(const FrameBitmap&) = delete;
  ~FrameBitmap() { release(); }

  base::Error Make(int w, int h) {
    release();
    dc_.reset(CreateCompatibleDC(nullptr));
    if (!dc_) return base::Errorf("ui: frame bitmap: %w", base::LastSysError());
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bmp_.reset(CreateDIBSection(dc_.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bmp_ || !bits) return base::Errorf("ui: frame bitmap %dx%d: %w", w, h, base::LastSysError());
    old_ = SelectObject(dc_.get(), bmp_.get());
    surface_ = {w, h, w, static_cast<uint32_t*>(bits)};
    return base::Error::success();
  }
  HDC Dc() const { return dc_.get(); }
  const scene::Surface& Surface() const { return surface_; }

 private:
  void release() {
    if (dc_ && old_) SelectObject(dc_.get(), old_);
    old_ = nullptr;
    bmp_.reset();
    dc_.reset();
    surface_ = {};
  }
  UniqueMemoryDc dc_;
  UniqueGdiBitmap bmp_;
  HGDIOBJ old_ = nullptr;
  scene::Surface surface_;
};

// What the window procedure shares with the loop (same thread).
struct WindowState {
  bool destroyed = false;
  int dpi = 96;
  bool framed = false;  // the bitmap holds a whole frame of the window's current size
  FrameBitmap picture;
};

// The scene's background as a GDI colour.
COLORREF backgroundColour() { return RGB(scene::kBackground.R, scene::kBackground.G, scene::kBackground.B); }

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* ws = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
      break;
    case WM_ERASEBKGND:
      // Painting copies the whole picture; erasing first would only flicker.
      return 1;
    case WM_PAINT: {
      // What the window shows is kept in its bitmap: uncovered parts come back from
      // there at once, without waiting for the next frame. Without a picture yet, the
      // background colour, never black.
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      const RECT& r = ps.rcPaint;
      if (ws && ws->framed) {
        BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, ws->picture.Dc(), r.left, r.top,
               SRCCOPY);
      } else {
        FillRect(dc, &r, reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)));
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DPICHANGED:
      if (ws) {
        ws->dpi = LOWORD(wp);
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    case WM_DESTROY:
      if (ws) ws->destroyed = true;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The DPI the window will get on mon: per monitor where the process is aware of it
// (Windows 8.1 on), the system's otherwise (Windows 7), 96 for an unaware process.
int monitorDpi(HMONITOR mon) {
  using GetAwarenessFn = HRESULT(WINAPI*)(HANDLE, int*);
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static auto getAwareness = base::win::SystemProc<GetAwarenessFn>(L"shcore.dll", "GetProcessDpiAwareness");
  static auto getDpi = base::win::SystemProc<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  int awareness = -1;
  if (getAwareness && SUCCEEDED(getAwareness(nullptr, &awareness)) && awareness == 0) return 96;
  UINT x = 0, y = 0;
  if (awareness == 2 && getDpi && SUCCEEDED(getDpi(mon, 0 /* effective */, &x, &y)) && x > 0) {
    return int(x);
  }
  base::win::UniqueScreenDc dc(GetDC(nullptr));
  int d = dc ? GetDeviceCaps(dc.get(), LOGPIXELSX) : 0;
  return d > 0 ? d : 96;
}

int windowDpi(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static auto getDpi = base::win::SystemProc<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (getDpi) {
    if (UINT d = getDpi(hwnd); d > 0) return int(d);
  }
  return monitorDpi(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

// The window's rectangle, centred on the work area of the primary monitor.
RECT centredRect(int dpi) {
  const scene::Point size = scene::WindowPixelSize(dpi);
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi)) work = mi.rcWork;
  const int x = work.left + (work.right - work.left - size.X) / 2;
  const int y = work.top + (work.bottom - work.top - size.Y) / 2;
  return {x, y, x + size.X, y + size.Y};
}

base::Error registerClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));     // the program's icon, if any
  wc.lpszClassName = kClassName;
  // The background colour from the window's first moment; the class keeps the brush for
  // the life of the process.
  static const HBRUSH background = CreateSolidBrush(backgroundColour());
  wc.hbrBackground = background;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::Errorf("ui: register window class: %w", base::LastSysError());
  }
  return base::Error::success();
}

// Windows wakes waiting threads on its timer tick, 15.6 ms unless someone asks for
// finer: a 17 ms wait would then last 31 ms and the spinner run at half speed. The
// window asks for 1 ms ticks while it lives (winmm is loaded from the system directory
// only when needed, as it is not otherwise linked).
class FineTimer {
 public:
  FineTimer() {
    using PeriodFn = UINT(WINAPI*)(UINT);
    begin_ = base::win::SystemProc<PeriodFn>(L"winmm.dll", "timeBeginPeriod");
    end_ = base::win::SystemProc<PeriodFn>(L"winmm.dll", "timeEndPeriod");
    active_ = begin_ && end_ && begin_(1) == 0 /* TIMERR_NOERROR */;
  }
  ~FineTimer() {
    if (active_) end_(1);
  }
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;

 private:
  UINT(WINAPI* begin_)(UINT) = nullptr;
  UINT(WINAPI* end_)(UINT) = nullptr;
  bool active_ = false;
};

// Everything one window paints with.
struct Renderer {
  ComPtr<IDWriteFactory> dwrite;
  std::shared_ptr<FontCollection> fonts;
  scene::UIState scene;
  std::unique_ptr<DWriteText> text;
  std::unique_ptr<scene::RetainedFrame> frame;
};

// Brings the picture up to m's size and the frame (phase, t); returns what changed.
base::Result<scene::Rect> paintPicture(WindowState& ws, Renderer& r, const scene::FrameMetrics& m,
                                       const progress::Progress& p, float t) {
  const scene::Surface& have = ws.picture.Surface();
  if (have.Width != m.Width || have.Height != m.Height) {
    ws.framed = false;
    if (base::Error err = ws.picture.Make(m.Width, m.Height)) return err;
  }
  GdiFlush();  // the bitmap's pixels are written directly
  const scene::Rect changed = r.frame->Update(ws.picture.Surface(), m, p.Phase, t);
  if (base::Error err = r.text->TakeError()) return err;
  ws.framed = true;
  return changed;
}

// Brings the window's picture up to date and shows what changed. Nothing is painted
// for a window that shows none of it.
base::Error drawFrame(HWND hwnd, WindowState& ws, Renderer& r, const progress::Progress& p, float t,
                      scene::FrameMetrics* shown) {
  RECT rc;
  if (!GetClientRect(hwnd, &rc)) return base::Errorf("ui: client rect: %w", base::LastSysError());
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  if (w <= 0 || h <= 0) return base::Error::success();
  const float pxPerDp = float(ws.dpi) / 96.0f;
  const scene::FrameMetrics m{w, h, pxPerDp, pxPerDp};
  *shown = m;
  HDC dc = GetDC(hwnd);
  RECT clip;
  if (dc && ws.framed && GetClipBox(dc, &clip) == NULLREGION) {  // covered entirely
    ReleaseDC(hwnd, dc);
    return base::Error::success();
  }
  auto changed = paintPicture(ws, r, m, p, t);
  if (dc && changed && !changed->Empty()) {
    const scene::Rect& c = *changed;
    BitBlt(dc, c.X0, c.Y0, c.X1 - c.X0, c.Y1 - c.Y0, ws.picture.Dc(), c.X0, c.Y0, SRCCOPY);
  }
  if (dc) ReleaseDC(hwnd, dc);
  return changed ? base::Error::success() : changed.error();
}

}  // namespace

void trySetRoundedCorners(HWND hwnd) {
  using SetAttrFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  base::win::UniqueModule dwm(base::win::LoadSystemDll(L"dwmapi.dll"));
  if (!dwm) return;
  if (auto set = reinterpret_cast<SetAttrFn>(
          reinterpret_cast<void*>(GetProcAddress(dwm.get(), "DwmSetWindowAttribute")))) {
    const DWORD pref = kCornerRound;
    set(hwnd, kCornerPreferenceAttr, &pref, sizeof pref);  // refused before Windows 11: fine
  }
}

base::Error Run(progress::ProgressController& pc, base::Clock& clock) { return Run(pc, clock, RunOptions{}); }

base::Error Run(progress::ProgressController& pc, base::Clock& clock, const RunOptions& opt) {
  base::win::ComApartment com;  // COM for WIC on this thread, undone when run ends
  if (base::Error err = registerClass()) return err;

  // Fonts, then the scene (wordmark and glow), before the window: everything its first
  // frame needs is ready when it is created, so it never shows an empty panel. A font
  // that does not load ends run before any window exists.
  Renderer r;
  HRESULT hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(r.dwrite.put()));
  if (FAILED(hr)) return hrError("DirectWrite factory", hr);
  auto fonts = loadFonts(r.dwrite.get(), opt.Fonts ? *opt.Fonts : embeddedFonts());
  if (!fonts) return fonts.error();
  r.fonts = *fonts;
  auto scene = scene::NewUIState(r.fonts->Faces(), embeddedWordmark(), decodePng);
  if (!scene) return scene.error();
  r.scene = std::move(scene).value();
  r.text = std::make_unique<DWriteText>(r.fonts);
  r.frame = std::make_unique<scene::RetainedFrame>(r.scene, *r.text);

  // The first frame, at the size the window will have, before the window exists: it
  // shows complete the moment it appears.
  WindowState ws;
  ws.dpi = monitorDpi(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY));
  {
    const scene::Point size = scene::WindowPixelSize(ws.dpi);
    const float pxPerDp = float(ws.dpi) / 96.0f;
    auto first =
        paintPicture(ws, r, {size.X, size.Y, pxPerDp, pxPerDp}, pc.Get(), scene::SpinnerPhase(clock.Now()));
    if (!first) return first.error();
  }

  // The window: no title bar, border or buttons; the title shows in the taskbar.
  RECT wr = centredRect(ws.dpi);
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, kClassName, kWindowTitle,
                              WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, wr.left, wr.top, wr.right - wr.left,
                              wr.bottom - wr.top, nullptr, nullptr, GetModuleHandleW(nullptr), &ws);
  if (!hwnd) return base::Errorf("ui: create window: %w", base::LastSysError());
  if (opt.OnCreated) opt.OnCreated(hwnd);
  if (int dpi = windowDpi(hwnd); dpi != ws.dpi) {
    // Another scale than the monitor's: the next frame repaints at the new size.
    ws.dpi = dpi;
    wr = centredRect(dpi);
    SetWindowPos(hwnd, nullptr, wr.left, wr.top, wr.right - wr.left, wr.bottom - wr.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  auto fail = [hwnd](base::Error err) {
    DestroyWindow(hwnd);
    return err;
  };
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);  // the first frame, from the picture
  if (opt.OnShown) opt.OnShown(hwnd);
  trySetRoundedCorners(hwnd);

  // 5. Messages as they come; a frame whenever one is due.
  FineTimer timer;
  base::MonoTime next = clock.Mono();
  int index = 0;
  while (!ws.destroyed) {
    MSG msg;
    while (!ws.destroyed && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        DestroyWindow(hwnd);
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (ws.destroyed) break;
    const base::MonoTime now = clock.Mono();
    if (now < next) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(wait.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      continue;
    }
    // No frames while minimised.
    if (!IsIconic(hwnd)) {
      const progress::Progress p = pc.Get();
      const float t = scene::SpinnerPhase(clock.Now());
      scene::FrameMetrics shown;
      if (base::Error err = drawFrame(hwnd, ws, r, p, t, &shown)) return fail(err);
      if (opt.OnFrame) opt.OnFrame(FrameInfo{hwnd, index++, shown, p, t});
    }
    // The next frame is due one period after this one was: waits end on whole
    // milliseconds and a little late, and counting from the wake-up would lose that
    // each frame (57 frames a second instead of 60). A loop that fell a whole period
    // behind starts afresh rather than catching up in a burst.
    next = now - next < opt.FramePeriod ? next + opt.FramePeriod : now + opt.FramePeriod;
  }
  return base::Error::success();
}

}  // namespace ui
