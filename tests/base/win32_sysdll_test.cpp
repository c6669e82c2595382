// System DLLs by full path: a module comes from the system directory, a missing DLL or
// export is a value (never a crash), and a call through a missing export is not made.
#include "base/win32_sysdll.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

TEST(SystemDll, LoadedFromTheSystemDirectory) {
  HMODULE m = base::win::LoadSystemDll(L"winhttp.dll");
  ASSERT_NE(m, nullptr);
  wchar_t path[MAX_PATH], dir[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH), 0u);
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(lower(path).rfind(lower(std::wstring(dir, n)) + L"\\", 0), 0u) << "loaded from elsewhere";
  EXPECT_NE(base::win::SystemProcAddress(L"bcrypt.dll", "BCryptOpenAlgorithmProvider"), nullptr);
}

TEST(SystemDll, MissingDllsAndExportsAreValues) {
  EXPECT_EQ(base::win::LoadSystemDll(L"kv-no-such-library.dll"), nullptr);
  EXPECT_EQ(base::win::SystemProcAddress(L"kv-no-such-library.dll", "Anything"), nullptr);
  EXPECT_EQ(base::win::SystemProcAddress(L"winhttp.dll", "KvNoSuchExport"), nullptr);
  using Fn = BOOL(WINAPI*)(DWORD);
  SetLastError(0);
  BOOL r = base::win::CallSystem<Fn, FALSE>(L"winhttp.dll", "KvNoSuchExport", DWORD{1});
  EXPECT_EQ(r, FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
