// Version, service name and image path of the stand-in service program.
#include "identity.h"

#include <windows.h>

#include <vector>

#include "base/utf8.h"
#include "base/winpath.h"

#ifndef KV_PRODUCT_VERSION
#error "KV_PRODUCT_VERSION must be defined by the build"
#endif

namespace productstub {

// Answers who this program is from three sources: the build's version macro, the environment and
// the path of the running module.
std::string BuiltVersion() { return KV_PRODUCT_VERSION; }

std::string ServiceNameFromEnv() {
  wchar_t buf[512];
  DWORD n = GetEnvironmentVariableW(L"KESTROVA_SERVICE_NAME", buf, 512);
  // When the buffer is too small the call returns the size it needs, so a name of more than 511
  // characters also falls back to the default.
  if (n == 0 || n >= 512) return kDefaultServiceName;
  return base::utf8::Narrow(std::wstring_view(buf, n));
}

std::string SelfPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A truncated path returns the full buffer size, so n equal to it means try again with twice
    // the room: 260, 520, 1040.
    if (n < buf.size()) return base::utf8::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string SelfDir() { return base::winpath::Dir(SelfPath()); }

}  // namespace productstub
