// Reading the test hooks file of the stand-in service program.
#include "hooks.h"

#include <windows.h>

#include <climits>

#include "base/fmt.h"
#include "base/json.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"

namespace productstub {

// Turns the optional hooks file into a TestHooks value that steers the verbs and the service run.
// LoadTestHooks finds and reads the file, then passes its text to ParseTestHooks, which copies
// over only the fields that are present, so an absent one keeps its default. The first bad field
// ends the parse with an error, and no partly filled hooks are returned.
base::Result<TestHooks> ParseTestHooks(std::string_view text) {
  auto v = base::json::Parse(text, 64 * 1024);
  if (!v) return v.error();
  auto obj = base::json::Object::From(*v,
                                      {"versionOverride", "installExitCode", "startDelayMs", "noMarker",
                                       "crashAfterReadyMs", "crashMode", "killSwitchArmed", "ignoreStop", "uninstallExitCode"},
                                      base::json::KeyMatch::Exact, /*refuseUnknown=*/true);
  if (!obj) return obj.error();
  TestHooks h;
  if (obj->Has("versionOverride")) {
    auto s = obj->String("versionOverride");
    if (!s) return s.error();
    h.versionOverride = *s;
  }
  if (obj->Has("installExitCode")) {
    // Zero is a real value here, distinct from an absent field: the optional is then set, and the
    // verb exits with 0 without doing its work. The upper bound is what lets the cast to int keep
    // the value.
    auto n = obj->Int("installExitCode", 0, INT_MAX);
    if (!n) return n.error();
    h.installExitCode = static_cast<int>(*n);
  }
  if (obj->Has("startDelayMs")) {
    auto n = obj->Int("startDelayMs", 0, 24LL * 3600 * 1000);
    if (!n) return n.error();
    h.startDelayMs = *n;
  }
  if (obj->Has("noMarker")) {
    auto b = obj->Bool("noMarker");
    if (!b) return b.error();
    h.noMarker = *b;
  }
  if (obj->Has("uninstallExitCode")) {
    auto n = obj->Int("uninstallExitCode", 0, INT_MAX);
    if (!n) return n.error();
    h.uninstallExitCode = static_cast<int>(*n);
  }
  if (obj->Has("ignoreStop")) {
    auto b = obj->Bool("ignoreStop");
    if (!b) return b.error();
    h.ignoreStop = *b;
  }
  if (obj->Has("crashAfterReadyMs")) {
    // The cap is 24 hours, 86400000 ms. It fits the DWORD that serviceMain casts it to and stays
    // clear of INFINITE, which would turn the planned failure off.
    auto n = obj->Int("crashAfterReadyMs", 0, 24LL * 3600 * 1000);
    if (!n) return n.error();
    h.crashAfterReadyMs = *n;
  }
  if (obj->Has("crashMode")) {
    auto s = obj->String("crashMode");
    if (!s) return s.error();
    if (*s == "stopped") {
      h.crashMode = CrashMode::Stopped;
    } else if (*s == "abort") {
      h.crashMode = CrashMode::Abort;
    } else {
      return base::Errorf("json: field %q must be %q or %q, not %q", "crashMode", "stopped", "abort", *s);
    }
  }
  if (obj->Has("killSwitchArmed")) {
    auto b = obj->Bool("killSwitchArmed");
    if (!b) return b.error();
    h.killSwitchArmed = *b;
  }
  return h;
}

base::Result<TestHooks> LoadTestHooks(const std::string& dir) {
  std::string path = base::winpath::Join(dir, kHooksFileName);
  base::win::UniqueFileHandle f(CreateFileW(base::utf8::Widen(path).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // Only a missing file or folder means no hooks. Other failures, such as denied access, are
  // reported, so that a test does not run on with its hooks silently left out.
  if (!f) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return TestHooks{};
    return base::MakePathError("open", path, base::FromSysCode(code));
  }
  std::string text;
  char buf[4096];
  DWORD got = 0;
  for (;;) {
    if (!ReadFile(f.get(), buf, sizeof buf, &got, nullptr))
      return base::MakePathError("read", path, base::LastSysError());
    // The size is tested before the append: with exactly 65536 bytes held, one more chunk is still
    // taken. An oversize file thus ends up over the parser's limit, at 69632 bytes at most,
    // instead of being cut to a length that would pass.
    if (got == 0 || text.size() > 64 * 1024) break;  // the parser refuses the oversize text
    text.append(buf, got);
  }
  auto h = ParseTestHooks(text);
  if (!h) return base::Errorf("%s: %w", path, h.error());
  return h;
}

}  // namespace productstub
