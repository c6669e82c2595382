// Closes Setup's window the way its system menu (or the taskbar's "Close window") does,
// with SC_CLOSE, so the end-to-end check can close it while a message box of Setup
// holds the foreground (a key press would go to the box).
// Usage: kv-close-setup-window.exe; exit code 0 when the window was found.
#include <windows.h>

#include <cstdio>

#include "setup/ui/window.h"

int main() {
  HWND window = FindWindowW(nullptr, ui::kWindowTitle);
  if (window == nullptr) {
    std::fprintf(stderr, "no window titled like Setup's\n");
    return 1;
  }
  return PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 3;
}
