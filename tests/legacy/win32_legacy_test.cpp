// The older generations' removal on a real Windows (or Wine): stray uninstall entries in
// both registry views, the installer's product queries, msiexec itself, and a whole
// run over a machine prepared with the old generations' traces.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "legacy/legacy.h"
#include "syspaths/knownfolders.h"

namespace {

// Runs Migration with its production dependencies against the machine's own registry, installer
// and file system. The tests write below HKEY_LOCAL_MACHINE and into Program Files, so they need
// administrator rights, and they expect that the old product isn't installed. Entries creates
// uninstall keys and deletes them when it goes out of scope, while Logged gathers the log lines.
// After a step has run, the tests look at the real keys and folders and search the log for single
// lines, as other content of the machine may add lines of its own.
const std::string kHive = legacy::kUninstallRoot;
const std::string kWow = legacy::kUninstallRootWow;

// Uninstall entries this test makes, removed again however it ends.
class Entries {
 public:
  ~Entries() {
    // Results are ignored: the sweep may have deleted a key already, and a child goes with its
    // parent's tree.
    for (const std::string& p : made_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, base::utf8::Widen(p).c_str());
  }
  void Add(const std::string& path, const std::vector<std::pair<std::wstring, std::wstring>>& values) {
    // Noted before the key is created, so the destructor also cleans up when an assertion below
    // returns early. Such a return leaves Add, not the calling test.
    made_.push_back(path);
    base::win::UniqueHkey k;
    // The 64-bit view is requested explicitly, so the path is taken literally whatever the bitness
    // of the test. Missing parent keys are created along the way.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::utf8::Widen(path).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, k.put(), nullptr),
              ERROR_SUCCESS)
        << path;
    for (const auto& [name, v] : values) {
      // The size is in bytes and includes the terminating null: "8.0.1" has 5 characters, so (5 +
      // 1) * 2 = 12.
      ASSERT_EQ(RegSetValueExW(k.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
  }

 private:
  std::vector<std::string> made_;
};

// True if the key can be opened for reading in the same 64-bit view that Entries writes to. Any
// failure to open counts as absent.
bool exists(const std::string& path) {
  base::win::UniqueHkey k;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::utf8::Widen(path).c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                       k.put()) == ERROR_SUCCESS;
}

struct Logged {
  std::vector<std::string> lines;
  // The returned function points back at this object, so a Logged must outlive the Migration that
  // uses it. The tests declare it first for that reason.
  base::LogFunc func() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST(SweepOnWindows, Kestrova8EntriesGoFromBothViewsTheCurrentOneStays) {
  Entries e;
  for (const std::string& hive : {kHive, kWow}) {
    e.Add(hive + "\\kv-test-straggler", {{L"DisplayName", L"Kestrova"}, {L"DisplayVersion", L"8.0.1"}});
    // Gives the entry a sub-key, so the sweep has to delete a tree and not just a single key.
    e.Add(hive + "\\kv-test-straggler\\below", {});
    e.Add(hive + "\\kv-test-current", {{L"DisplayName", L"Kestrova"}, {L"DisplayVersion", L"10.0.64"}});
  }
  Logged log;
  legacy::Migration m(legacy::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), log.func()));
  m.sweepARPHive(kHive);
  m.sweepARPHive(kWow);
  for (const std::string& hive : {kHive, kWow}) {
    EXPECT_FALSE(exists(hive + "\\kv-test-straggler")) << hive;
    EXPECT_TRUE(exists(hive + "\\kv-test-current")) << hive;
    EXPECT_TRUE(log.Has(base::Sprintf("[legacy] sweep: removed %q", hive + "\\kv-test-straggler"))) << hive;
  }
  // The 32-bit view really is another key: what was made through WOW6432Node is what
  // the 32-bit registry view shows.
  base::win::UniqueHkey k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::utf8::Widen(kHive + "\\kv-test-current").c_str(), 0,
                          KEY_READ | KEY_WOW64_32KEY, k.put()),
            ERROR_SUCCESS);
}

TEST(RegistryOnWindows, ReadRegistryStringNamesTheKeyAndValue) {
  Entries e;
  e.Add(kHive + "\\kv-test-read", {{L"UninstallString", L"\"C:\\x\\unins000.exe\" /SILENT"}});
  Logged log;
  legacy::Migration m(legacy::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), log.func()));
  auto v = m.readRegistryString(kHive + "\\kv-test-read", "UninstallString");
  ASSERT_TRUE(v) << v.error().message();
  // The value comes back raw, with its quotes and arguments; taking it apart is left to
  // parseUninstallExe.
  EXPECT_EQ(*v, "\"C:\\x\\unins000.exe\" /SILENT");
  v = m.readRegistryString(kHive + "\\kv-test-read", "Missing");
  ASSERT_FALSE(v);
  // Only the beginning is compared, because the rest is the system's own message. A missing value
  // reads "get key/value", whereas a missing key, further down, reads "open key".
  EXPECT_EQ(v.error().message().rfind(base::Sprintf("get %q/\"Missing\": ", kHive + "\\kv-test-read"), 0), 0u)
      << v.error().message();
  v = m.readRegistryString(kHive + "\\kv-test-none", "UninstallString");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind(base::Sprintf("open %q: ", kHive + "\\kv-test-none"), 0), 0u);
  EXPECT_FALSE(m.registryKeyExists(kHive + "\\kv-test-none"));
  EXPECT_TRUE(m.registryKeyExists(kHive + "\\kv-test-read"));
}

// A stand-in MsiGetProductInfoW that holds a 600-unit text, answering as the system does.
std::vector<unsigned long> offered;
unsigned __stdcall longInfo(const wchar_t*, const wchar_t* prop, wchar_t* buf, unsigned long* len) {
  // Keeps the buffer size offered in each call, so the test can check how the buffer grew.
  offered.push_back(*len);
  if (std::wstring(prop) != L"InstallLocation") return ERROR_UNKNOWN_PROPERTY;
  std::wstring text(600, L'a');
  // On input the length includes room for the terminating null, on output it doesn't. A buffer of
  // exactly 600 is therefore too small for 600 characters, hence the "<=".
  if (*len <= text.size()) {
    *len = static_cast<unsigned long>(text.size());
    return ERROR_MORE_DATA;
  }
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = 0;
  *len = static_cast<unsigned long>(text.size());
  return ERROR_SUCCESS;
}

TEST(MsiOnWindows, ProductInfoGrowsItsBufferOnceAndTheRealCallsAnswer) {
  // The vector is global, so sizes from an earlier run have to go first.
  offered.clear();
  EXPECT_EQ(legacy::msiProductInfo(longInfo, "{X}", "InstallLocation"), std::string(600, 'a'));
  // The first try offers 512. The reply says 600 characters, and the second try adds one for the
  // null: 601.
  EXPECT_EQ(offered, (std::vector<unsigned long>{512, 601}));
  // An error other than "more data" gives an empty string, with no second try.
  EXPECT_EQ(legacy::msiProductInfo(longInfo, "{X}", "VersionString"), "");

  // msi.dll is there, and on a machine without the old generation nothing is listed.
  legacy::MsiCalls msi = legacy::SystemMsi();
  ASSERT_TRUE(msi.enumProducts && msi.productInfo);
  // The real installer is asked about a product that isn't installed, and that error too becomes
  // an empty string.
  EXPECT_EQ(msi.productInfo(legacy::LegacyMSIProductCode(), "VersionString"), "");
  Logged log;
  legacy::Migration m(legacy::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), log.func()));
  EXPECT_TRUE(m.LegacyMSIProducts("C:\\Program Files\\Kestrova").codes.empty());
}

TEST(MsiOnWindows, MsiexecForAProductThatIsNotInstalledCountsAsRemoved) {
  Logged log;
  legacy::Migration m(legacy::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), log.func()));
  // Starts the real msiexec. It exits with 1605, the Windows Installer code for a product that is
  // not installed, and the step takes that as already removed.
  base::Error err = m.runMSIUninstall(legacy::LegacyMSIProductCode());
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(log.Has("[legacy] msiexec exited 1605 (treated as success)"));
}

TEST(RemoveLegacyOnWindows, AMachineWithTheOldGenerationsTraces) {
  syspaths::AllowInstallDirEnv = false;  // as in Setup
  auto pf = syspaths::KnownProgramFiles();
  ASSERT_TRUE(pf);
  const std::string cliDir = *pf + "\\Kestrova CLI";
  // Made in the real Program Files and not covered by Entries: the run under test is what removes
  // it.
  std::filesystem::create_directories(cliDir + "\\bin");
  std::ofstream(cliDir + "\\bin\\kestrova-cli.exe") << "x";

  Entries e;
  for (const std::string& hive : {kHive, kWow}) {
    e.Add(hive + "\\kv-test-old", {{L"DisplayName", L"Kestrova"}, {L"DisplayVersion", L"8.0.1"}});
    e.Add(hive + "\\kv-test-new", {{L"DisplayName", L"Kestrova"}, {L"DisplayVersion", L"10.0.64"}});
  }
  // The tool's entry names an uninstaller in a user's folder: never run.
  const std::string innoKey = legacy::innoCLIKeys(legacy::LegacyCLIAppID())[1];
  const std::wstring userExe = L"\"C:\\users\\Public\\unins000.exe\" /SILENT";
  // Stored under the second of the candidate keys, so the lookup gets here when the first one is
  // absent.
  e.Add(innoKey, {{L"UninstallString", userExe}});

  Logged log;
  legacy::Migration m(legacy::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), log.func()));
  EXPECT_FALSE(m.RemoveLegacy());

  EXPECT_FALSE(std::filesystem::exists(cliDir));
  for (const std::string& hive : {kHive, kWow}) {
    EXPECT_FALSE(exists(hive + "\\kv-test-old"));
    EXPECT_TRUE(exists(hive + "\\kv-test-new"));
  }
  // The entry outlives the run: its uninstaller was refused, and without a DisplayName and
  // DisplayVersion the sweep passes it over. Entries deletes it afterwards.
  EXPECT_TRUE(exists(innoKey));
  EXPECT_EQ(log.lines.front(), "[legacy] starting legacy migration");
  EXPECT_TRUE(
      log.Has("[legacy] MSI " + legacy::LegacyMSIProductCode() + " not detected \xE2\x80\x94 skipping"));
  EXPECT_TRUE(
      log.Has(base::Sprintf("[legacy] warning: Inno UninstallString %q is not under a trusted system "
                            "directory \xE2\x80\x94 skipping for safety",
                            base::utf8::Narrow(userExe))));
  EXPECT_TRUE(log.Has(base::Sprintf("[legacy] legacy CLI dir removed: %q", cliDir)));
  // The last step still reports completion, although the tool's uninstaller was refused on the
  // way.
  EXPECT_EQ(log.lines.back(), "[legacy] legacy migration complete");
}

}  // namespace
