// The shell entries on a real Windows (or Wine): the uninstall key read back from the
// 64-bit view, and both shortcuts read back through IShellLinkW.
#include <windows.h>
// clang-format off
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/utf8.h"
#include "base/win32_owners.h"
#include "shellentry/shellentry.h"
#include "test_tempdir.h"
#include "win32_uninstall_key.h"

namespace {

// Checks the shell entries by writing them through shellentry and reading them back with Windows'
// own calls. readValue reopens the uninstall key and readLink loads a .lnk file; both return plain
// structs that the tests compare field by field. Log lines from every collector() land in the one
// global list collect, so a test that compares that list has to clear it first. The registry test
// and the shortcut test write to machine-wide places, while the CreateShellLink tests stay inside
// a temporary directory.
struct Value {
  DWORD type = 0;
  std::wstring text;
  DWORD dword = 0;
  bool found = false;
};

Value readValue(const wchar_t* name) {
  Value v;
  base::win::UniqueHkey k;
  // KEY_WOW64_64KEY names the 64-bit view outright. Without it a 32-bit build would be redirected
  // to its own view and could miss the entry.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, testutil::kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    k.put()) != ERROR_SUCCESS) {
    return v;
  }
  BYTE buf[4096];
  // In: the buffer's capacity in bytes. Out: the bytes stored. A value over 4096 bytes makes the
  // query fail, and found stays false.
  DWORD size = sizeof(buf);
  if (RegQueryValueExW(k.get(), name, nullptr, &v.type, buf, &size) != ERROR_SUCCESS) return v;
  v.found = true;
  if (v.type == REG_DWORD) {
    memcpy(&v.dword, buf, sizeof(DWORD));
  } else {
    // The size is in bytes and counts a stored terminator: L"9.9.9" written with its NUL is 12
    // bytes, so 6 characters, and the loop below drops the last one. Types other than REG_DWORD
    // all come through here as text.
    v.text.assign(reinterpret_cast<const wchar_t*>(buf), size / sizeof(wchar_t));
    while (!v.text.empty() && v.text.back() == L'\0') v.text.pop_back();
  }
  return v;
}

// Shared by all tests of this program part and never emptied by collector() itself, so lines pile
// up from one test to the next.
std::vector<std::string> collect;
base::LogFunc collector() {
  return [](const std::string& l) { collect.push_back(l); };
}

TEST(ARPEntryOnWindows, WrittenToThe64BitViewOverAnEarlierEntry) {
  // Declared first and so destroyed last, after the shell and the temporary directory.
  testutil::UninstallKeyTurn turn;
  testutil::TempDir tmp;
  std::string dir = tmp.path() + "\\Kestrova";
  std::filesystem::create_directories(dir + "\\app");
  // 3000 bytes are 2.93 KB, and EstimatedSize is expected to be 2 below, so the size is cut down,
  // not rounded up. The temporary stream closes at the end of this statement, which puts the bytes
  // on disk before they are measured.
  std::ofstream(dir + "\\app\\Kestrova.exe", std::ios::binary) << std::string(3000, 'x');
  std::wstring wdir = base::utf8::Widen(dir);

  // An earlier install's entry: its values are replaced, a value this install does not
  // write is left as it was.
  {
    auto k = testutil::CreateUninstallKey();
    ASSERT_TRUE(k);
    ASSERT_EQ(testutil::SetStringValue(k.get(), L"DisplayVersion", L"9.9.9"), ERROR_SUCCESS);
    ASSERT_EQ(testutil::SetStringValue(k.get(), L"HelpLink", L"https://example.invalid/"), ERROR_SUCCESS);
  }

  shellentry::Shell shell(shellentry::ProductionDeps(host::NativeFileSystem(), collector()));
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(shell.WriteARPEntry(dir));

  // Both uninstall commands quote the program path, so a directory with spaces stays one argument
  // and --quiet stays outside it. InstallLocation and DisplayIcon are bare paths. The HelpLink row
  // is the value planted above, which must survive.
  struct Want {
    const wchar_t* name;
    std::wstring text;
  } texts[] = {
      {L"DisplayName", L"Kestrova Orvella"},
      {L"DisplayVersion", L"10.0.64"},
      {L"Publisher", L"Kestrova"},
      {L"InstallLocation", wdir},
      {L"DisplayIcon", wdir + L"\\app\\Kestrova.exe"},
      {L"UninstallString", L"\"" + wdir + L"\\uninstall.exe\""},
      {L"QuietUninstallString", L"\"" + wdir + L"\\uninstall.exe\" --quiet"},
      {L"HelpLink", L"https://example.invalid/"},
  };
  for (const Want& w : texts) {
    Value v = readValue(w.name);
    EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ)) << base::utf8::Narrow(w.name);
    EXPECT_EQ(v.text, w.text) << base::utf8::Narrow(w.name);
  }
  // Only the first element spells out std::pair. The list's type is deduced from it, with the
  // literal decayed to const wchar_t*, and the bare braces after it convert to that type.
  for (auto [name, want] : {std::pair{L"NoModify", 1u}, {L"NoRepair", 1u}, {L"EstimatedSize", 2u}}) {
    Value v = readValue(name);
    EXPECT_EQ(v.type, static_cast<DWORD>(REG_DWORD)) << base::utf8::Narrow(name);
    EXPECT_EQ(v.dword, want) << base::utf8::Narrow(name);
  }
}

struct LinkRead {
  std::wstring target, workDir, description, args;
  HRESULT hr = E_FAIL;
};

LinkRead readLink(const std::string& path) {
  LinkRead r;
  // Declared ahead of the COM pointers so that it is destroyed after them: interfaces must be
  // released before the thread leaves its apartment.
  base::win::ComApartment com;
  base::win::ComPtr<IShellLinkW> link;
  r.hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid());
  if (FAILED(r.hr)) return r;
  auto file = link.as<IPersistFile>();
  if (!file) return r;
  r.hr = file->Load(base::utf8::Widen(path).c_str(), STGM_READ);
  if (FAILED(r.hr)) return r;
  wchar_t buf[MAX_PATH * 2] = {};
  // SLGP_RAWPATH returns the target as stored, with any environment variables left unexpanded.
  link->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH);
  r.target = buf;
  // Emptied before each further getter, so one that writes nothing yields an empty string and not
  // the text of the field before it.
  buf[0] = 0;
  link->GetWorkingDirectory(buf, MAX_PATH);
  r.workDir = buf;
  buf[0] = 0;
  link->GetDescription(buf, MAX_PATH);
  r.description = buf;
  buf[0] = 0;
  link->GetArguments(buf, MAX_PATH);
  r.args = buf;
  return r;
}

TEST(ShortcutsOnWindows, BothLinksReadBackInTheAllUsersFolders) {
  // The test does not create this directory: the links are checked for the text they store, not
  // for a target that exists.
  const std::string dir = "C:\\Program Files\\Kestrova";
  shellentry::Shell shell(shellentry::ProductionDeps(host::NativeFileSystem(), collector()));
  auto start = shellentry::StartMenuShortcutPath();
  auto desk = shellentry::DesktopShortcutPath();
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_TRUE(desk) << desk.error().message();
  // Written twice: a second install overwrites its links.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(shell.WriteStartMenuShortcut(dir));
    ASSERT_FALSE(shell.WriteDesktopShortcut(dir));
  }
  for (const std::string& p : {*start, *desk}) {
    LinkRead r = readLink(p);
    ASSERT_TRUE(SUCCEEDED(r.hr)) << p;
    EXPECT_EQ(r.target, L"C:\\Program Files\\Kestrova\\app\\Kestrova.exe") << p;
    EXPECT_EQ(r.workDir, L"C:\\Program Files\\Kestrova") << p;
    EXPECT_EQ(r.description, L"Kestrova VPN Client") << p;
    EXPECT_EQ(r.args, L"") << p;
    EXPECT_EQ(std::filesystem::path(p).filename().string(), "Kestrova.lnk");
    // These links lie in the all-users folders, not in a TempDir, so the test removes them itself.
    DeleteFileW(base::utf8::Widen(p).c_str());
  }
}

TEST(CreateShellLink, AThreadInTheMultiThreadedApartmentKeepsIt) {
  testutil::TempDir tmp;
  std::string link = tmp.path() + "\\mta.lnk";
  base::Error err;
  HRESULT after = E_FAIL;
  // An apartment belongs to a thread, so a fresh thread leaves the test runner's own COM state
  // alone. join() comes before err and after are read.
  std::thread([&] {
    HRESULT first = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    err = shellentry::createShellLink(collector(), link, "C:\\x\\app.exe", "C:\\x", "d");
    // Still in the apartment it had: the link call neither ended nor changed it.
    after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Every successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize.
    if (SUCCEEDED(after)) CoUninitialize();
    if (SUCCEEDED(first)) CoUninitialize();
  }).join();
  EXPECT_FALSE(err) << err.message();
  // S_FALSE means COM was already initialised on this thread in the same mode. S_OK would show
  // that the apartment had been ended, RPC_E_CHANGED_MODE that it had become single-threaded.
  EXPECT_EQ(after, S_FALSE);
  EXPECT_EQ(readLink(link).target, L"C:\\x\\app.exe");
}

TEST(CreateShellLink, FailuresNameTheCall) {
  testutil::TempDir tmp;
  collect.clear();
  // The explicit length 6 keeps the embedded NUL and the b after it; a plain literal would end at
  // the NUL and pass as "C:\a".
  base::Error err = shellentry::createShellLink(collector(), tmp.path() + "\\a.lnk",
                                                std::string("C:\\a\0b", 6), "C:\\", "d");
  EXPECT_EQ(err.message(), "IShellLink.SetPath: invalid argument");
  err = shellentry::createShellLink(collector(), tmp.path() + "\\a.lnk", "C:\\a", std::string("C:\\\0", 4),
                                    "d");
  EXPECT_EQ(err.message(), "IShellLink.SetWorkingDirectory: invalid argument");
  err =
      shellentry::createShellLink(collector(), tmp.path() + "\\no such folder\\a.lnk", "C:\\a", "C:\\", "d");
  // A failed HRESULT has its top bit set, so the hex form starts with 8 or higher. Only that first
  // digit and the total length are checked, which leaves the exact code open.
  EXPECT_EQ(err.message().rfind("IPersistFile.Save hr=0x8", 0), 0u) << err.message();
  EXPECT_EQ(err.message().size(), std::string("IPersistFile.Save hr=0x80070003").size()) << err.message();
  // None of the three failures above wrote a log line; the error is the only report.
  EXPECT_TRUE(collect.empty());

  err = shellentry::createShellLink(collector(), tmp.path() + "\\a.lnk", "C:\\a", "C:\\", "d");
  EXPECT_FALSE(err);
  EXPECT_EQ(collect, (std::vector<std::string>{"[install] shortcut created: " + tmp.path() + "\\a.lnk"}));
}

}  // namespace
