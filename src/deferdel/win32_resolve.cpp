// The system's answers for resolving aliased pending paths.
#include <windows.h>

#include <vector>

#include "base/utf8.h"
#include "base/winpath.h"
#include "deferdel/resolve.h"

namespace deferdel {

namespace {

// Takes the bare volume name, without prefix or closing backslash; both are added because the
// system call insists on them.
std::optional<std::string> volumeDrive(const std::string& volume) {
  std::wstring name = L"\\\\?\\" + base::utf8::Widen(volume) + L"\\";
  std::vector<wchar_t> buf(1024);
  DWORD len = 0;
  if (!GetVolumePathNamesForVolumeNameW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &len)) {
    return std::nullopt;
  }
  // The first of the names that is a drive root ("C:\").
  for (const wchar_t* p = buf.data(); *p; p += wcslen(p) + 1) {
    std::wstring_view v(p);
    if (v.size() == 3 && v[1] == L':' && v[2] == L'\\') return base::utf8::Narrow(v.substr(0, 2));
  }
  return std::nullopt;
}

// Asks for each letter's device in turn; the first match from A upwards wins, and unassigned
// letters are skipped.
std::optional<std::string> deviceDrive(const std::string& device) {
  for (wchar_t d = L'A'; d <= L'Z'; ++d) {
    wchar_t drive[3] = {d, L':', 0};
    wchar_t target[1024];
    if (!QueryDosDeviceW(drive, target, 1024)) continue;
    if (base::winpath::EqualFoldASCII(base::utf8::Narrow(target), device)) return base::utf8::Narrow(drive);
  }
  return std::nullopt;
}

std::optional<std::string> longName(const std::string& path) {
  std::wstring in = base::utf8::Widen(base::winpath::Extended(path));
  std::vector<wchar_t> buf(1024);
  for (int tries = 0; tries < 2; ++tries) {
    DWORD n = GetLongPathNameW(in.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // On success n excludes the final zero; when the buffer is too small, it is the size needed. A
    // 1500-character result first returns 1501, then fits on the second try.
    if (n < buf.size()) {
      std::string out = base::utf8::Narrow(std::wstring_view(buf.data(), n));
      if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
      return out;
    }
    buf.resize(n + 1);
  }
  return std::nullopt;
}

}  // namespace

PathResolver SystemResolver() { return MakeResolver(ResolverOps{volumeDrive, deviceDrive, longName}); }

}  // namespace deferdel
