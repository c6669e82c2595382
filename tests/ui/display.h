// Whether the graphics can run: always on Windows; under Wine only with an X display.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

namespace ui {

inline bool wineWithoutDisplay() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return false;
  wchar_t buf[4];
  return GetEnvironmentVariableW(L"DISPLAY", buf, 4) == 0;
}

}  // namespace ui

#define KV_SKIP_WITHOUT_DISPLAY()                                                           \
  if (ui::wineWithoutDisplay())                                                             \
  GTEST_SKIP() << "Wine's Direct2D and DirectWrite need an X display; run under xvfb-run " \
                  "(scripts/test does)"
