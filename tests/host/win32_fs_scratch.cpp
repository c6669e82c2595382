// The Windows scratch folder: the real file system in a new folder under the
// temporary folder. Links: CreateSymbolicLinkW on Windows; under Wine, whose
// CreateSymbolicLinkW creates nothing, a Unix symlink made on the Unix side.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "fs_scratch.h"

namespace hosttest {
namespace {

using WineUnixName = char*(__cdecl*)(const wchar_t*);
using WineHostVersion = void(__cdecl*)(const char**, const char**);

// Wine runs this program as an ordinary Linux process, so a Linux system call made
// directly reaches the kernel: the only way to make a link on the Unix side without
// starting a Unix program, whose end Wine does not let us wait for.
int64_t linuxSyscall3(int64_t nr, int64_t a, int64_t b, int64_t c) {
  int64_t ret;
  asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return ret;
}
constexpr int64_t kLinuxSymlinkat = 266;
constexpr int64_t kLinuxUnlinkat = 263;
constexpr int64_t kLinuxAtFdcwd = -100;

// The Unix name Wine gives a Windows path, or "" when it has none.
std::string unixName(const std::string& path) {
  auto fn = reinterpret_cast<WineUnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return "";
  char* n = fn(base::utf8::Widen(path).c_str());
  if (!n) return "";
  std::string out = n;
  HeapFree(GetProcessHeap(), 0, n);
  return out;
}

bool wineOnLinuxX64() {
  auto fn = reinterpret_cast<WineHostVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_host_version")));
  if (!fn) return false;
  const char* sys = nullptr;
  const char* rel = nullptr;
  fn(&sys, &rel);
  return sys && std::strcmp(sys, "Linux") == 0;
}

std::atomic<int> counter{0};

}  // namespace

struct Scratch::Impl {
  std::vector<std::string> unixLinks;  // made on the Unix side; Wine cannot delete them
};

Scratch::Scratch() : fs_(host::NativeFileSystem()), impl_(std::make_unique<Impl>()) {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) {
    ADD_FAILURE() << "GetTempPathW failed: " << GetLastError();
    return;
  }
  dir_ = base::utf8::Narrow(std::wstring_view(tmp, n)) + "kv-hostfs-" +
         std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  if (auto err = fs_->RemoveAll(dir_)) ADD_FAILURE() << err.message();
  if (auto err = fs_->Mkdir(dir_)) ADD_FAILURE() << err.message();
}

Scratch::~Scratch() {
  for (const std::string& l : impl_->unixLinks) {
    linuxSyscall3(kLinuxUnlinkat, kLinuxAtFdcwd, reinterpret_cast<int64_t>(l.c_str()), 0);
  }
  if (auto err = fs_->RemoveAll(dir_)) ADD_FAILURE() << err.message();
}

std::string Scratch::Symlink(const std::string& target, const std::string& link) {
  if (UnderWine()) {
    if (!wineOnLinuxX64()) return "Wine on a host other than Linux x86-64: no way to make a Unix symlink";
    std::string t = unixName(target), l = unixName(link);
    if (t.empty() || l.empty()) return "Wine has no Unix name for the scratch folder";
    int64_t r = linuxSyscall3(kLinuxSymlinkat, reinterpret_cast<int64_t>(t.c_str()), kLinuxAtFdcwd,
                              reinterpret_cast<int64_t>(l.c_str()));
    if (r != 0) ADD_FAILURE() << "symlinkat " << l << ": errno " << -r;
    impl_->unixLinks.push_back(l);
    return "";
  }
  DWORD attrs = GetFileAttributesW(base::utf8::Widen(target).c_str());
  DWORD flags = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (Developer Mode)
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(base::utf8::Widen(link).c_str(), base::utf8::Widen(target).c_str(), flags)) {
    return "CreateSymbolicLinkW failed with " + std::to_string(GetLastError()) +
           " (needs Developer Mode or the symbolic-link privilege)";
  }
  return "";
}

void Scratch::SetReadOnly(const std::string& path) {
  std::wstring p = base::utf8::Widen(path);
  DWORD attrs = GetFileAttributesW(p.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << GetLastError();
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), attrs | FILE_ATTRIBUTE_READONLY)) << GetLastError();
}

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace hosttest
