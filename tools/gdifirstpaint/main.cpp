// kv-gdi-first-paint: the plainest window there is, as the yardstick for Setup's first
// frame. It creates a borderless 420 x 258 window centred on the screen, shows it,
// fills it with one GDI rectangle in its first WM_PAINT and closes. It prints, as
// "name: value" lines:
//
//   first_paint_ms: 12.3               (window created to its first paint done)
//   first_paint_since_start_ms: 95.0   (process start to the same moment)
//
// bench/window.sh runs it beside Setup's window on the same display under the same
// load, so that the two intervals compare like with like.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point gCreated, gPainted;
double gSinceStart = 0;
bool gPaintedOnce = false;

double sinceStartMs() {
  FILETIME created, exited, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  auto v = [](FILETIME t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return double(v(now) - v(created)) / 1e4;
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      HBRUSH b = CreateSolidBrush(RGB(61, 189, 164));
      RECT inner{rc.right / 4, rc.bottom / 4, rc.right * 3 / 4, rc.bottom * 3 / 4};
      FillRect(dc, &inner, b);
      DeleteObject(b);
      EndPaint(hwnd, &ps);
      GdiFlush();
      if (!gPaintedOnce) {
        gPaintedOnce = true;
        gPainted = Clock::now();
        gSinceStart = sinceStartMs();
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
      }
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int wmain() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = CreateSolidBrush(RGB(22, 31, 39));
  wc.lpszClassName = L"KvGdiFirstPaint";
  if (!RegisterClassExW(&wc)) return 1;
  const int w = 420, h = 258;
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + (work.right - work.left - w) / 2, y = work.top + (work.bottom - work.top - h) / 2;
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, wc.lpszClassName, L"GDI first paint", WS_POPUP, x, y, w, h,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) return 1;
  gCreated = Clock::now();
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (!gPaintedOnce) return 1;
  std::printf("first_paint_ms: %.1f\nfirst_paint_since_start_ms: %.1f\n",
              std::chrono::duration<double, std::milli>(gPainted - gCreated).count(), gSinceStart);
  return 0;
}
