// The real message box under Windows (Wine with an X display): the texts arrive
// exactly and ShowMessageBox returns once the box is dismissed. (Wine does not mark
// the box topmost; the style bits themselves are checked on every platform.)
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/utf8.h"
#include "instmsg/kinds.h"
#include "instmsg/messagebox.h"
#include "instmsg/messages.h"

namespace {

struct SeenBox {
  std::wstring caption;
  std::wstring text;
};

HWND findOwnDialog() {
  struct Search {
    DWORD pid;
    HWND found;
  } s{GetCurrentProcessId(), nullptr};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t cls[16] = {};
        GetClassNameW(w, cls, 16);
        if (pid == s->pid && std::wstring(cls) == L"#32770" && IsWindowVisible(w)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::wstring windowText(HWND w) {
  std::wstring t(GetWindowTextLengthW(w) + 1, L'\0');
  t.resize(GetWindowTextW(w, t.data(), static_cast<int>(t.size())));
  return t;
}

// Waits for this process's message box, records what it shows and presses OK. It
// polls because the box belongs to the test's main thread, which is blocked inside
// the call; the bound only limits a broken run.
void dismissOwnBox(std::atomic<bool>& stop, SeenBox& seen, std::atomic<bool>& dismissed) {
  for (int i = 0; i < 1500 && !stop; ++i) {
    if (HWND box = findOwnDialog()) {
      seen.caption = windowText(box);
      // The message is the static control with id 0xFFFF.
      if (HWND msg = GetDlgItem(box, 0xFFFF)) seen.text = windowText(msg);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      dismissed = true;
      return;
    }
    Sleep(20);
  }
}

bool haveDisplay() { return GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0; }

TEST(MessageBoxWin32, ShowsTheBodyAndReturnsWhenDismissed) {
  if (!haveDisplay()) GTEST_SKIP() << "no X display: under Wine MessageBoxW returns at once without one";
  std::string body = instmsg::Body(instmsg::Kind::FolderInUse);
  std::atomic<bool> stop{false}, dismissed{false};
  SeenBox seen;
  std::thread helper([&] { dismissOwnBox(stop, seen, dismissed); });
  std::vector<std::string> log;
  instmsg::ShowMessageBox(instmsg::kCaption, body, true, [&](const std::string& l) { log.push_back(l); });
  stop = true;
  helper.join();
  ASSERT_TRUE(dismissed) << "no message box appeared";
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(base::utf8::Narrow(seen.caption), instmsg::kCaption);
  EXPECT_EQ(base::utf8::Narrow(seen.text), body);
}

TEST(MessageBoxWin32, TextWithNulShowsNothing) {
  std::atomic<bool> stop{false}, dismissed{false};
  SeenBox seen;
  std::thread helper;
  if (haveDisplay()) helper = std::thread([&] { dismissOwnBox(stop, seen, dismissed); });
  std::vector<std::string> log;
  instmsg::ShowMessageBox(instmsg::kCaption, std::string("a\0b", 3), false,
                          [&](const std::string& l) { log.push_back(l); });
  stop = true;
  if (helper.joinable()) helper.join();
  EXPECT_FALSE(dismissed);
  EXPECT_EQ(log, std::vector<std::string>{"[ui] message box text: invalid argument"});
}

}  // namespace
