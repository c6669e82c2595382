// The uninstall for real: a fake product installed into the machine (a tree with the
// stand-in service program registered and running as a service, the uninstall entry,
// both shortcuts, a Run value and the .NET download folder), then Run, then Run again.
// Under Wine the prefix must hold the stand-in sc.exe (scripts/lib/wine-standins PREFIX).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "deferdel/acl.h"
#include "deferdel/pending.h"
#include "deferdel/remove.h"
#include "servicectl/servicectl.h"
#include "syspaths/knownfolders.h"
#include "syspaths/trusteddirs.h"
#include "test_tempdir.h"
#include "uninstall/leftovers.h"
#include "uninstall/uninstall.h"
#include "win32_test_machine.h"
#include "win32_uninstall_key.h"

namespace {

namespace fs = std::filesystem;
using base::utf8::Narrow;
using base::utf8::Widen;
using base::win::UniqueHkey;
using base::win::UniqueScHandle;

// Stops and deletes the service whatever the test left.
void removeService(const std::wstring& name) {
  // Asks for the connect right alone on the manager and for stop, query and delete on the service.
  // A null manager gives a null service handle, and so does a name that isn't registered, so both
  // cases leave through the early return and a test that removed its service costs nothing here.
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueScHandle svc(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)
                         : nullptr);
  if (!svc) return;
  SERVICE_STATUS ignored{};
  // The result is ignored because a service that has already stopped refuses the control, and that
  // is no reason to skip the delete.
  ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored);
  // Waits up to 200 x 50 ms = 10 s. DeleteService on a service that still runs just marks it, and
  // the entry stays until the process ends and the open handles close, so deleting after the stop
  // frees the name sooner.
  for (int i = 0; i < 200 && testutil::ServiceState(name) != SERVICE_STOPPED; ++i) Sleep(50);
  DeleteService(svc.get());
}

// The view argument picks the registry view, for example KEY_WOW64_64KEY for the 64-bit one. A
// failed open for whatever reason reads as false, so false means "could not be opened", not
// strictly "absent".
bool keyExists(HKEY root, const std::wstring& path, REGSAM view = 0) {
  UniqueHkey k;
  return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, k.put()) == ERROR_SUCCESS;
}

const std::wstring kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A missing Run key and a missing value both come back as nullopt, so callers can't tell them
// apart and don't need to.
std::optional<std::wstring> runValue() {
  UniqueHkey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey.c_str(), 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Holds 1024 characters; a longer value fails with ERROR_MORE_DATA and also reads as nullopt.
  wchar_t buf[1024];
  DWORD bytes = sizeof buf;
  DWORD type = 0;
  if (RegQueryValueExW(k.get(), L"Kestrova", nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The byte count includes the terminating null, which must not end up inside the string: L"ab"
  // is stored as 6 bytes, and 6 / 2 - 1 gives 2 characters.
  return std::wstring(buf, bytes / sizeof(wchar_t) - 1);
}

// The ASSERT macros return from this helper alone, not from its caller, so a failure reaches the
// test through the ASSERT_NO_FATAL_FAILURE around installFakeProduct.
void setRunValue(const std::wstring& value) {
  UniqueHkey k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            k.put(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(testutil::SetStringValue(k.get(), L"Kestrova", value), ERROR_SUCCESS);
}

constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// A REG_MULTI_SZ of source and destination pairs, where an empty destination means delete. The
// empty strings inside it are why the helpers below move raw data and don't stop at the first
// null.
constexpr const wchar_t* kPendingValue = L"PendingFileRenameOperations";

// The system's list of deletes at the next start, raw, or nullopt when there is none.
std::optional<std::wstring> pendingValue() {
  UniqueHkey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The first query has no buffer and just learns the size in bytes; the second fills a string of
  // size / 2 characters, a wchar_t being 2 bytes on Windows. The nulls between and after the
  // strings are kept, so setPendingValue can write the same bytes back.
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key.get(), kPendingValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring data(size / 2, L'\0');
  RegQueryValueExW(key.get(), kPendingValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  return data;
}

void setPendingValue(const std::optional<std::wstring>& data) {
  UniqueHkey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS)
    return;
  // nullopt removes the value, the mirror of what pendingValue returns when there is none, so a
  // saved result can be restored as it was found.
  if (!data) {
    RegDeleteValueW(key.get(), kPendingValue);
    return;
  }
  // No extra character is added to the size, since data read by pendingValue already carries its
  // terminators.
  RegSetValueExW(key.get(), kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data->data()),
                 static_cast<DWORD>(data->size() * 2));
}

class UninstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix must hold the stand-in sc.exe, or Wine's stub would answer.
    const fs::path built = (testutil::SelfDir() / KV_WINETOOLS_REL).lexically_normal();
    // Compares the contents of the two programs, not their names. A fatal failure here skips the
    // test body, so nothing is installed into an unprepared prefix.
    ASSERT_TRUE(testutil::ReadFile(testutil::SystemDir() / "sc.exe") == testutil::ReadFile(built / "sc.exe"))
        << testutil::SystemDir() / "sc.exe"
        << " is not the stand-in built at " << built / "sc.exe"
        << "; prepare the prefix with scripts/lib/wine-standins PREFIX";
    // The process id keeps the services of test programs running side by side apart: process 4242
    // registers "Kestrova Uninstall Test 4242".
    name_ = "Kestrova Uninstall Test " + std::to_string(GetCurrentProcessId());
    wname_ = Widen(name_);
    install_ = fs::path(tmp_.path()) / "Kestrova";
    // The uninstall finds its directory and the service's name where the product's own
    // tools do; the service program's verbs get the name through the environment.
    SetEnvironmentVariableW(L"KESV_INSTALL_DIR", install_.wstring().c_str());
    SetEnvironmentVariableW(L"KESV_SERVICE_NAME", wname_.c_str());
    // The links live in the machine-wide Start menu and public desktop folders, outside the
    // temporary directory, which is why TearDown has to delete them by name.
    auto programs = syspaths::KnownCommonPrograms();
    auto desktop = syspaths::KnownPublicDesktop();
    ASSERT_TRUE(programs && desktop);
    startMenuLink_ = fs::path(Widen(*programs)) / "Kestrova.lnk";
    desktopLink_ = fs::path(Widen(*desktop)) / "Kestrova.lnk";
  }
  // The service goes first: tmp_ is destroyed after TearDown, and Windows does not let the image
  // of a running program be deleted. The file removals use the error_code overload, so links that
  // the uninstall already took away raise nothing.
  void TearDown() override {
    removeService(wname_);
    SetEnvironmentVariableW(L"KESV_INSTALL_DIR", nullptr);
    SetEnvironmentVariableW(L"KESV_SERVICE_NAME", nullptr);
    std::error_code ec;
    fs::remove(startMenuLink_, ec);
    fs::remove(desktopLink_, ec);
    // Deletes the value just when it names this test's own install path; a Run value that belongs
    // to another install of the user stays.
    if (auto v = runValue(); v && v->find(install_.wstring()) != std::wstring::npos) {
      UniqueHkey k;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey.c_str(), 0, KEY_SET_VALUE, k.put()) == ERROR_SUCCESS)
        RegDeleteValueW(k.get(), L"Kestrova");
    }
  }

  // What an install leaves on the machine, the service registered and running.
  void installFakeProduct() {
    // Creates install_ on the way to app, and copy_file needs that folder to exist.
    fs::create_directories(install_ / "app");
    fs::copy_file((testutil::SelfDir() / KV_PRODUCT_TREE_REL).lexically_normal() / "kestrovad.exe",
                  install_ / "kestrovad.exe");
    testutil::WriteFile(install_ / "app" / "Kestrova.exe", "not a real app");
    testutil::WriteFile(install_ / "engines" / "openvpn" / "openvpn.exe", "engine");
    // This folder is a sibling named after the install directory, not a child of it, so deleting
    // the install tree does not take it along; the uninstall has to remove it in a step of its
    // own.
    testutil::WriteFile(fs::path(install_.wstring() + L".netfx") / "ndp48-x86-x64-allos-enu.exe",
                        "partial download");
    servicectl::ServiceControl sc(
        servicectl::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), [](const std::string&) {}));
    // Runs the install verb of the copied program, so the registered service points at the file
    // inside the tree that will be removed. An Error that tests false means success, here and in
    // the other checks.
    ASSERT_FALSE(sc.RunServiceVerb(Narrow((install_ / "kestrovad.exe").wstring()), "install"));
    // Polls for up to 300 x 100 ms = 30 s. The assert after it turns a slow or failed start into a
    // setup failure, so the uninstall is tested against a service that really runs.
    for (int i = 0; i < 300 && testutil::ServiceState(wname_) != SERVICE_RUNNING; ++i) Sleep(100);
    ASSERT_EQ(testutil::ServiceState(wname_), static_cast<DWORD>(SERVICE_RUNNING));

    UniqueHkey arp = testutil::CreateUninstallKey();
    ASSERT_TRUE(arp);
    ASSERT_EQ(testutil::SetStringValue(arp.get(), L"DisplayName", L"Kestrova Orvella"), ERROR_SUCCESS);
    ASSERT_EQ(testutil::SetStringValue(arp.get(), L"InstallLocation", install_.wstring()), ERROR_SUCCESS);
    testutil::WriteFile(startMenuLink_, "link");
    testutil::WriteFile(desktopLink_, "link");
    // The path is quoted and followed by an argument, so the uninstall must pick the program out
    // of the command line before it can see that it lies inside install_.
    setRunValue(L"\"" + (install_ / "app" / "Kestrova.exe").wstring() + L"\" --autostart");
  }

  // Clears the log first, so that a second call is judged by its own lines. killSwitchLifted_ is
  // not reset and counts over both calls.
  base::Error run() {
    log_.clear();
    uninstall::RunDeps deps;
    deps.log = [this](const std::string& l) { log_.push_back(l); };
    deps.fs = host::NativeFileSystem();
    deps.clock = &base::SystemClock();
    deps.disableKillSwitchWFP = [this] { ++killSwitchLifted_; };
    return uninstall::Run(deps);
  }
  // Compares whole lines, so a changed word or an added suffix in a message makes the check fail.
  bool logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  std::string logText() const {
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }

  // Declared first and so destroyed last: the turn is still held while the temporary tree is being
  // deleted.
  testutil::UninstallKeyTurn turn_;  // the uninstall entry and the shortcuts are the prefix's own
  testutil::TempDir tmp_;
  std::string name_;
  std::wstring wname_;
  fs::path install_, startMenuLink_, desktopLink_;
  std::vector<std::string> log_;
  int killSwitchLifted_ = 0;
};

TEST_F(UninstallE2E, RemovesEveryTraceAndASecondRunFindsNothing) {
  // A failed ASSERT inside the helper merely leaves the helper; this wrapper ends the test too,
  // before it runs against a half-made install.
  ASSERT_NO_FATAL_FAILURE(installFakeProduct());
  const std::string dir = Narrow(install_.wstring());

  ASSERT_FALSE(run()) << logText();
  EXPECT_FALSE(fs::exists(install_)) << logText();
  EXPECT_FALSE(fs::exists(install_.wstring() + L".netfx"));
  EXPECT_FALSE(testutil::ServiceExists(wname_)) << logText();
  // Asks for the 64-bit view by name, so a 32-bit test program is not redirected to the 32-bit
  // copy of the key.
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, testutil::kUninstallKey, KEY_WOW64_64KEY));
  EXPECT_FALSE(fs::exists(startMenuLink_));
  EXPECT_FALSE(fs::exists(desktopLink_));
  EXPECT_FALSE(runValue()) << "the Run value pointing inside is gone";
  // Checked before the second run, which adds to the same counter.
  EXPECT_EQ(killSwitchLifted_, 1);
  EXPECT_EQ(log_.front(), "[uninstall] removing Kestrova from " + dir);
  EXPECT_EQ(log_.back(), "[uninstall] complete");
  // The first and last lines are pinned by position above; these may come in whatever order the
  // steps run.
  for (const std::string& line : {
           std::string("[uninstall] running kestrovad uninstall"),
           "[uninstall] shortcut removed: " + Narrow(startMenuLink_.wstring()),
           "[uninstall] desktop shortcut removed: " + Narrow(desktopLink_.wstring()),
           std::string("[uninstall] autostart: removed Run\\Kestrova from HKCU"),
           "[uninstall] removed " + dir + ".netfx",
           std::string("[uninstall] ARP key removed: "
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova"),
       }) {
    EXPECT_TRUE(logged(line)) << line << "\n" << logText();
  }
  for (const auto& line : log_) EXPECT_EQ(line.find("warning"), std::string::npos) << line;

  // A second uninstall finds everything gone and still succeeds.
  ASSERT_FALSE(run()) << logText();
  // With the program gone the uninstall takes its other route, through the service manager, and
  // reports each missing item as already removed. Lines that quote a value are built with the same
  // %q formatter as the log, so the quoting matches.
  for (const std::string& line : {
           base::Sprintf(
               "[uninstall] kestrovad not found at %q  removing the service through the service manager",
               dir + "\\kestrovad.exe"),
           base::Sprintf("[uninstall] service %q is not registered", name_),
           std::string("[uninstall] shortcut not found  already removed"),
           std::string("[uninstall] desktop shortcut not found  already removed"),
           "[uninstall] install dir " + dir + " not found -- already removed",
           std::string("[uninstall] ARP key not found  already removed"),
           std::string("[uninstall] complete"),
       }) {
    EXPECT_TRUE(logged(line)) << line << "\n" << logText();
  }
  for (const auto& line : log_) {
    EXPECT_EQ(line.find("warning"), std::string::npos) << line;
    EXPECT_EQ(line.find("autostart: removed"), std::string::npos) << line;
  }
}

TEST_F(UninstallE2E, AHeldFileQueuesTheFolderAndTheEntryIsStillRemoved) {
  ASSERT_NO_FATAL_FAILURE(installFakeProduct());
  const std::string dir = Narrow(install_.wstring());
  const fs::path heldPath = install_ / "engines" / "openvpn" / "openvpn.exe";
  // Keeps the machine's own list and starts from an empty one, so what is found in the queue later
  // was put there by this uninstall.
  const auto savedPending = pendingValue();
  setPendingValue(std::nullopt);

  // A handle that refuses deletion, as a running engine's image does.
  base::win::UniqueFileHandle held(CreateFileW(heldPath.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The share mode above lacks FILE_SHARE_DELETE, so a delete fails with a sharing violation for
  // as long as held is open. It must outlive the runWith call.
  ASSERT_TRUE(held) << GetLastError();

  uninstall::RunDeps deps;
  deps.log = [this](const std::string& l) { log_.push_back(l); };
  deps.fs = host::NativeFileSystem();
  deps.clock = &base::SystemClock();
  uninstall::Steps steps = uninstall::ProductionSteps(deps);
  // The production removal with two exceptions: a clock whose waits pass at once (five
  // minutes of retries otherwise), and an admin-only answer for the folders, since Wine
  // keeps no access lists and the queue refuses user-writable trees.
  base::FakeClock clock;
  // Captures locals by reference, which works because runWith calls the step before this test
  // returns. The directory is copied into the inner callbacks.
  steps.removeInstallDir = [&](const std::string& d) {
    // Shared ownership lets the copyable probe below keep the service control alive for as long as
    // a copy of the probe exists.
    auto sc = std::make_shared<servicectl::ServiceControl>(
        servicectl::ProductionDeps(host::NativeFileSystem(), base::SystemClock(), deps.log));
    deferdel::ServiceProbe probe = [sc, name = name_] {
      servicectl::ToolOutput out = sc->ProbeScQuery(name);
      return deferdel::ServiceQuery{out.output, out.err, servicectl::ExitCodeOf(out.err)};
    };
    auto nativeFS = host::NativeFileSystem();
    deferdel::TreeEnv env;
    env.removeAll = [nativeFS](const std::string& p) { return nativeFS->RemoveAll(p); };
    env.clock = &clock;
    env.superseded = [d, probe, &deps] { return deferdel::InstallSuperseded(*deps.fs, d, probe, deps.log); };
    env.clearStale = [d, &deps] {
      return deferdel::PurgeForSetup(deferdel::ReadPendingDeletes, deferdel::WritePendingDeletes, d,
                                     deps.log);
    };
    env.identity = deferdel::DirIdentity;
    env.selfExe = syspaths::SelfExecutable;
    env.readDir = deferdel::OSReadDir;
    env.userWritable = [](const std::string&) -> base::Result<bool> { return false; };
    env.schedule = deferdel::ScheduleDeleteOnReboot;
    env.max = deferdel::kMaxScheduled;
    env.treeLogf = deps.log;
    env.logf = deps.log;
    deferdel::RemoveInstallDirWith(*nativeFS, d, env);
  };
  // Success is expected although the folder stays: a file in use is queued and logged, not
  // returned as an error.
  base::Error ran = uninstall::runWith(dir, steps, deps.log);
  EXPECT_FALSE(ran) << ran.message();
  // The order matters. The queue is read while it still holds this run's entries, then the handle
  // is closed so the tree can be deleted, and the machine's list is restored before the checks, so
  // a failing ASSERT can't leave it changed.
  auto queued = deferdel::ReadPendingDeletes();
  held.reset();
  setPendingValue(savedPending);

  EXPECT_TRUE(fs::exists(heldPath)) << logText();
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_NE(std::find(queued->begin(), queued->end(), "\\??\\" + Narrow(heldPath.wstring())), queued->end())
      << logText();
  EXPECT_NE(std::find(queued->begin(), queued->end(), "\\??\\" + dir), queued->end()) << logText();
  // The count of 1 shows that the rest of the tree was deleted at once: kestrovad.exe and
  // app\Kestrova.exe went and openvpn.exe stayed. Just the start of the line is compared.
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& l) {
    return l.rfind("[uninstall] install dir NOT removed: 1 files remain on disk; ", 0) == 0;
  })) << logText();
  // Everything else went as in a full uninstall.
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, testutil::kUninstallKey, KEY_WOW64_64KEY)) << logText();
  EXPECT_FALSE(testutil::ServiceExists(wname_));
  EXPECT_FALSE(fs::exists(startMenuLink_));
  EXPECT_FALSE(fs::exists(desktopLink_));
  EXPECT_FALSE(runValue());
  EXPECT_FALSE(fs::exists(install_.wstring() + L".netfx"));
}

TEST_F(UninstallE2E, AValueOfAnotherInstallStaysAndRegistryRunKeysReadBack) {
  // A Run key of the test's own below HKCU, so the user's real one is not touched.
  const std::string sub = "Software\\KestrovaUninstallTest" + std::to_string(GetCurrentProcessId()) + "\\Run";
  UniqueHkey k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Widen(sub).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            k.put(), nullptr),
            ERROR_SUCCESS);
  // Takes the key path below a hive, so "HKCU" in the calls that follow means the test's own Run
  // key.
  uninstall::RegistryRunKeys keys(sub);
  // An absent value is a successful read with found set to false; the Result holds an error for
  // other failures.
  auto missing = keys.Get("HKCU", "Kestrova");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->found);
  auto noKey = keys.Get("S-1-5-21-0-0-0-4242", "Kestrova");
  ASSERT_TRUE(noKey) << "a hive that is not loaded reads as not found: " << noKey.error().message();
  EXPECT_FALSE(noKey->found);

  // KestrovaBeta begins with the same characters as the install directory C:\Program
  // Files\Kestrova. A bare prefix comparison would take it for a path inside and delete another
  // product's autostart.
  const std::wstring other = L"\"C:\\Program Files\\KestrovaBeta\\Kestrova.exe\" --autostart";
  ASSERT_EQ(testutil::SetStringValue(k.get(), L"Kestrova", other), ERROR_SUCCESS);
  auto got = keys.Get("HKCU", "Kestrova");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->value, Narrow(other));
  std::vector<std::string> lines;
  uninstall::RemoveAutostart(keys, "C:\\Program Files\\Kestrova",
                             [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(keys.Get("HKCU", "Kestrova")->found);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], base::Sprintf("[uninstall] autostart: Run\\Kestrova in HKCU points outside C:\\Program "
                                    "Files\\Kestrova -- left alone (value %q)",
                                    Narrow(other)));

  // Delete reports a missing value as an error, unlike Get: the first call succeeds and the repeat
  // returns ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(keys.Delete("HKCU", "Kestrova"));
  EXPECT_FALSE(keys.Get("HKCU", "Kestrova")->found);
  EXPECT_EQ(base::SysCode(keys.Delete("HKCU", "Kestrova")), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

  auto hives = keys.UserHives();
  ASSERT_TRUE(hives) << hives.error().message();
  EXPECT_TRUE(std::any_of(hives->begin(), hives->end(), [](const std::string& h) {
    return uninstall::isUserHive(h);
  })) << "the signed-in user's hive is loaded";
  // Closes the handle before the delete, since a key with an open handle lingers until that is
  // closed. The delete starts one level above Run, so the per-process parent key goes as well.
  k.reset();
  RegDeleteTreeW(HKEY_CURRENT_USER,
                 Widen("Software\\KestrovaUninstallTest" + std::to_string(GetCurrentProcessId())).c_str());
}

}  // namespace
