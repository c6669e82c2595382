// The window and its frame loop: a Win32 popup, a Direct2D render target on it, and a
// loop that dispatches the window's messages and paints a frame every period.
#include "setup/ui/window.h"

#include <d2d1.h>
#include <dwrite.h>

#include <cmath>
#include <string>

#include "base/syserr.h"
#include "base/win32_sysdll.h"
#include "setup/ui/com.h"
#include "setup/ui/d2d_canvas.h"
#include "setup/ui/fonts.h"
#include "setup/ui/wic.h"

namespace ui {

namespace {

// d2d1.dll and DWrite.dll are no KnownDLLs: the two factories, the only entry points
// the window takes from them, come from the system directory at run time (a copy
// beside the elevated Setup must never load). Same names as the headers' imports, as
// objects so that argument-dependent lookup cannot bring the header's functions back.
constexpr HRESULT kNoEntryPoint = static_cast<HRESULT>(0x8007007FUL);  // from ERROR_PROC_NOT_FOUND
// The header overloads this name; the export's own shape.
using D2D1CreateFactoryFn = HRESULT(WINAPI*)(D2D1_FACTORY_TYPE, REFIID, const D2D1_FACTORY_OPTIONS*, void**);

constexpr auto D2D1CreateFactory = [](D2D1_FACTORY_TYPE type, REFIID riid,
                                      const D2D1_FACTORY_OPTIONS* options, void** out) -> HRESULT {
  return base::win::CallSystem<D2D1CreateFactoryFn, kNoEntryPoint>(L"d2d1.dll", "D2D1CreateFactory", type,
                                                                   riid, options, out);
};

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

// What the window procedure shares with the loop (same thread).
struct WindowState {
  bool destroyed = false;
  int dpi = 96;
  bool framed = false;  // a frame has reached the window; until then it shows a plain fill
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
      // Until the first frame arrives (the graphics stack can take seconds to start on a
      // loaded machine) the panel shows its background colour, never black; after that
      // every frame paints the whole client area and erasing would only flicker.
      if (!ws || !ws->framed) {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(reinterpret_cast<HDC>(wp), &rc,
                 reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)));
      }
      return 1;
    case WM_PAINT: {
      // The next frame repaints; only validate here.
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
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

// A system DLL by full path, so that nothing beside the program can stand in for it.
HMODULE loadSystemDll(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  return LoadLibraryW(path.c_str());
}

template <class Fn>
Fn systemProc(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = loadSystemDll(dll);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// The DPI the window will get on mon: per monitor where the process is aware of it
// (Windows 8.1 on), the system's otherwise (Windows 7), 96 for an unaware process.
int monitorDpi(HMONITOR mon) {
  using GetAwarenessFn = HRESULT(WINAPI*)(HANDLE, int*);
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static auto getAwareness = systemProc<GetAwarenessFn>(L"shcore.dll", "GetProcessDpiAwareness");
  static auto getDpi = systemProc<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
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
  static auto getDpi = systemProc<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (getDpi) {
    if (UINT d = getDpi(hwnd); d > 0) return int(d);
  }
  return monitorDpi(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

// The window's rectangle, centred on the work area of the primary monitor.
RECT centredRect(int dpi) {
  const scene::Point size = scene::windowPixelSize(dpi);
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
    begin_ = systemProc<PeriodFn>(L"winmm.dll", "timeBeginPeriod");
    end_ = systemProc<PeriodFn>(L"winmm.dll", "timeEndPeriod");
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

// Everything one window draws with.
struct Renderer {
  ComPtr<ID2D1Factory> d2d;
  ComPtr<IDWriteFactory> dwrite;
  std::shared_ptr<FontCollection> fonts;
  scene::UIState scene;
  std::unique_ptr<D2DCanvas> canvas;
  ComPtr<ID2D1HwndRenderTarget> target;
  D2D1_SIZE_U targetSize{0, 0};
};

// Paints one frame. A lost device only drops the target, to be made again next time.
base::Error drawFrame(HWND hwnd, WindowState& ws, Renderer& r, const progress::Progress& p, float t,
                      scene::FrameMetrics* shown) {
  RECT rc;
  if (!GetClientRect(hwnd, &rc)) return base::Errorf("ui: client rect: %w", base::LastSysError());
  const D2D1_SIZE_U size{UINT32(rc.right - rc.left), UINT32(rc.bottom - rc.top)};
  if (size.width == 0 || size.height == 0) return base::Error::success();
  if (!r.target) {
    D2D1_RENDER_TARGET_PROPERTIES props{};
    props.type = D2D1_RENDER_TARGET_TYPE_DEFAULT;  // the GPU where there is one, else software
    props.pixelFormat = {DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE};
    props.dpiX = props.dpiY = 96;  // one unit is one physical pixel: the scene scales itself
    D2D1_HWND_RENDER_TARGET_PROPERTIES hprops{hwnd, size, D2D1_PRESENT_OPTIONS_IMMEDIATELY};
    HRESULT hr = r.d2d->CreateHwndRenderTarget(&props, &hprops, r.target.put());
    if (FAILED(hr)) return hrError("window render target", hr);
    r.target->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    r.targetSize = size;
    // A new target's surface may come up black: show the plain background at once, so
    // a slow first scene never leaves a black panel on screen.
    const scene::Color bg = scene::kBackground;
    r.target->BeginDraw();
    r.target->Clear(D2D1_COLOR_F{bg.R / 255.0f, bg.G / 255.0f, bg.B / 255.0f, 1.0f});
    r.target->EndDraw();  // a lost device shows in the frame's own EndDraw below
  } else if (size.width != r.targetSize.width || size.height != r.targetSize.height) {
    HRESULT hr = r.target->Resize(&size);
    if (FAILED(hr)) return hrError("resize render target", hr);
    r.targetSize = size;
  }
  if (r.target->CheckWindowState() & D2D1_WINDOW_STATE_OCCLUDED) return base::Error::success();

  const float pxPerDp = float(ws.dpi) / 96.0f;
  const scene::FrameMetrics m{int(size.width), int(size.height), pxPerDp, pxPerDp};
  r.target->BeginDraw();
  r.target->SetTransform(D2D1_MATRIX_3X2_F{1, 0, 0, 1, 0, 0});
  r.canvas->Begin(r.target.get());
  scene::Draw(r.scene, *r.canvas, m, p.Phase, p.Percent, t);
  base::Error drawErr = r.canvas->End();
  HRESULT hr = r.target->EndDraw();
  if (hr == HRESULT(D2DERR_RECREATE_TARGET)) {
    r.canvas->DropDeviceResources();
    r.target.reset();
    return base::Error::success();
  }
  if (FAILED(hr)) return hrError("draw frame", hr);
  if (drawErr) return drawErr;
  ws.framed = true;
  *shown = m;
  return base::Error::success();
}

}  // namespace

void trySetRoundedCorners(HWND hwnd) {
  using SetAttrFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  base::win::UniqueModule dwm(loadSystemDll(L"dwmapi.dll"));
  if (!dwm) return;
  if (auto set = reinterpret_cast<SetAttrFn>(
          reinterpret_cast<void*>(GetProcAddress(dwm.get(), "DwmSetWindowAttribute")))) {
    const DWORD pref = kCornerRound;
    set(hwnd, kCornerPreferenceAttr, &pref, sizeof pref);  // refused before Windows 11: fine
  }
}

base::Error run(progress::ProgressController& pc) { return run(pc, RunOptions{}); }

base::Error run(progress::ProgressController& pc, const RunOptions& opt) {
  base::win::ComApartment com;  // COM for WIC on this thread, undone when run ends
  if (base::Error err = registerClass()) return err;

  // 1. The window: no title bar, border or buttons; the title shows in the taskbar.
  WindowState ws;
  ws.dpi = monitorDpi(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY));
  RECT wr = centredRect(ws.dpi);
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, kClassName, kWindowTitle,
                              WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, wr.left, wr.top, wr.right - wr.left,
                              wr.bottom - wr.top, nullptr, nullptr, GetModuleHandleW(nullptr), &ws);
  if (!hwnd) return base::Errorf("ui: create window: %w", base::LastSysError());
  if (int dpi = windowDpi(hwnd); dpi != ws.dpi) {
    ws.dpi = dpi;
    wr = centredRect(dpi);
    SetWindowPos(hwnd, nullptr, wr.left, wr.top, wr.right - wr.left, wr.bottom - wr.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  trySetRoundedCorners(hwnd);
  auto fail = [hwnd](base::Error err) {
    DestroyWindow(hwnd);
    return err;
  };

  // 2, 3. Fonts, then the scene (wordmark and glow).
  Renderer r;
  HRESULT hr =
      D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr, r.d2d.putVoid());
  if (FAILED(hr)) return fail(hrError("Direct2D factory", hr));
  hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, __uuidof(IDWriteFactory),
                           reinterpret_cast<IUnknown**>(r.dwrite.put()));
  if (FAILED(hr)) return fail(hrError("DirectWrite factory", hr));
  auto fonts = loadFonts(r.dwrite.get(), opt.Fonts ? *opt.Fonts : embeddedFonts());
  if (!fonts) return fail(fonts.error());
  r.fonts = *fonts;
  auto scene = scene::NewUIState(r.fonts->Faces(), embeddedWordmark(), decodePng);
  if (!scene) return fail(scene.error());
  r.scene = std::move(scene).value();
  // 4. One canvas for every frame.
  r.canvas = std::make_unique<D2DCanvas>(r.fonts);

  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);  // the plain background now, before the first frame's render target
  if (opt.OnShown) opt.OnShown(hwnd);

  // 5. Messages as they come; a frame whenever one is due.
  FineTimer timer;
  base::Clock& clock = base::SystemClock();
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
      const float t = scene::spinnerPhase(clock.Now());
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
