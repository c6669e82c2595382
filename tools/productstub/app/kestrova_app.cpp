// app\Kestrova.exe, the stand-in desktop app: a GUI process with one hidden top-level
// window, so that it can be started, found by its image name, asked to close
// (WM_CLOSE, exit code 0) or killed, like the real app.
#include <windows.h>

namespace {

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = L"KestrovaStubAppWindow";
  RegisterClassW(&wc);
  // Never shown: a headless test machine has no desktop to show it on, and a hidden
  // top-level window still receives WM_CLOSE. Without a window the loop below still
  // waits, until the process is killed or receives WM_QUIT.
  CreateWindowExW(0, wc.lpszClassName, L"Kestrova", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320,
                  200, nullptr, nullptr, instance, nullptr);
  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) return 1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}
