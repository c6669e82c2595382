// The production bindings against the system (Wine here): the real pending list,
// filled by MoveFileExW the way an uninstall fills it, purged of exactly the install
// tree's entries with every foreign entry left byte for byte, and then carried out
// by a restart; listings that report links, the delayed delete, directory
// identities, the apply-lock probe, and the uninstall's removal.
//
// Wine's wineboot carries out the queue, and the test runner starts one before each
// program: everything that needs the queue happens inside this one process.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <regex>

#include "applylock/lockfile.h"
#include "base/fmt.h"
#include "base/process.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "deferdel/acl.h"
#include "deferdel/pending.h"
#include "deferdel/remove.h"
#include "host/fs_scratch.h"
#include "syspaths/knownfolders.h"

namespace {

// The tests reach the list through this key and value with plain registry calls, so what deferdel
// reads and writes is checked against the stored content itself, not against deferdel's own view
// of it.
constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kValue = L"PendingFileRenameOperations";

// The raw value: its UTF-16 content, or nullopt when it does not exist.
std::optional<std::wstring> rawValue() {
  base::win::UniqueHkey key;
  // A key that cannot be opened is recorded as a test failure, while a missing value is a normal
  // answer. Both come back as nullopt, so the recorded failure is what tells them apart.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
    ADD_FAILURE() << "open Session Manager";
    return std::nullopt;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key.get(), kValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The size is in bytes and a wchar_t takes two here, so 10 bytes give 5 units. The terminating
  // nulls stay in the string, which lets later comparisons cover them too.
  std::wstring data(size / 2, L'\0');
  RegQueryValueExW(key.get(), kValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  return data;
}

// Writes the data exactly as given: the caller supplies each string's null and the list's closing
// null. With nullopt the value is deleted instead. The type can be changed so that a test can
// store a value the reader must refuse.
void setRawValue(const std::optional<std::wstring>& data, DWORD type = REG_MULTI_SZ) {
  base::win::UniqueHkey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
  if (!data) {
    // The result is ignored because the value may already be absent, which is the state asked for.
    RegDeleteValueW(key.get(), kValue);
    return;
  }
  ASSERT_EQ(RegSetValueExW(key.get(), kValue, 0, type, reinterpret_cast<const BYTE*>(data->data()),
                           static_cast<DWORD>(data->size() * 2)),
            ERROR_SUCCESS);
}

// Each test starts without the value and puts back whatever was there.
class PendingList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The save has to come before the delete. The other way round, saved_ would be nullopt and
    // TearDown would wipe the entries the system had queued before the test.
    saved_ = rawValue();
    setRawValue(std::nullopt);
  }
  void TearDown() override { setRawValue(saved_); }

 private:
  std::optional<std::wstring> saved_;
};

// Leaves an empty file at path. A base::Error is true when it holds an error, so ASSERT_FALSE
// means success here and throughout these tests. A failed ASSERT returns from this helper only;
// the calling test is marked failed but goes on.
void writeFile(const std::string& path) {
  auto f = host::NativeFileSystem()->Create(path, host::CreateMode::Truncate);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_FALSE((*f)->Close());
}

// Any Lstat error reads as absent, not only a missing file.
bool exists(const std::string& path) { return host::NativeFileSystem()->Lstat(path).ok(); }

// What the system queues for a delete of path.
std::wstring queued(const std::string& path) { return L"\\??\\" + base::utf8::Widen(path) + L'\0' + L'\0'; }

// Answers "not writable by a standard user" for every path. The real check calls the scratch
// folder writable, and a tree below it would then be refused before anything was queued.
deferdel::UserWritableFunc adminOnlyEverywhere() {
  // Wine keeps no access lists; the ACL rules are tested on their model.
  return [](const std::string&) -> base::Result<bool> { return false; };
}

TEST_F(PendingList, AnUninstallQueueIsPurgedForTheNextInstallAndARestartSparesIt) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  ASSERT_FALSE(s.fs().Mkdir(dir));
  ASSERT_FALSE(s.fs().Mkdir(dir + "\\app"));
  writeFile(dir + "\\kestrovad.exe");
  writeFile(dir + "\\app\\Kestrova.exe");
  // The staging and netfx folders share the install folder's name as a prefix but lie beside it. A
  // purge that compared bare string prefixes would take their entries as well.
  ASSERT_FALSE(s.fs().Mkdir(s.Path("Kestrova.staging.1")));
  writeFile(s.Path("Kestrova.staging.1\\x.dll"));
  ASSERT_FALSE(s.fs().Mkdir(s.Path("Kestrova.netfx")));
  writeFile(s.Path("Kestrova.netfx\\ndp48.log"));
  writeFile(s.Path("foreign.tmp"));

  // Foreign operations already queued, one of them not even valid UTF-16, one a
  // rename with a replace mark; then more of both kinds through the system call.
  std::wstring foreign = std::wstring(L"\\??\\C:\\odd\\\xD800name") + L'\0' + L'\0' + L"\\??\\C:\\a.tmp" +
                         L'\0' + L"!\\??\\C:\\b.tmp" + L'\0';
  // The closing null of the list is added only for the write. The variable foreign stays without
  // it, so that each later foreign entry can be appended and the result still matches the stored
  // order.
  setRawValue(foreign + L'\0');
  ASSERT_TRUE(
      MoveFileExW(base::utf8::Widen(s.Path("foreign.tmp")).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  foreign += queued(s.Path("foreign.tmp"));
  auto report = deferdel::ScheduleTree(dir, dir, deferdel::OSReadDir, adminOnlyEverywhere(),
                                       deferdel::ScheduleDeleteOnReboot, deferdel::kMaxScheduled, nullptr);
  ASSERT_TRUE(report) << report.error().message();
  // The files are kestrovad.exe and app\Kestrova.exe; the directories are app and the install
  // folder itself. These four entries are the ones the purge must report as cleared.
  EXPECT_EQ(report->Files, 2);
  EXPECT_EQ(report->Dirs, 2);
  ASSERT_TRUE(MoveFileExW(base::utf8::Widen(s.Path("Kestrova.netfx\\ndp48.log")).c_str(), nullptr,
                          MOVEFILE_DELAY_UNTIL_REBOOT));
  foreign += queued(s.Path("Kestrova.netfx\\ndp48.log"));
  ASSERT_FALSE(deferdel::ScheduleDeleteOnReboot(s.Path("Kestrova.staging.1\\x.dll")));
  const std::wstring slotDelete = queued(s.Path("Kestrova.staging.1\\x.dll"));

  auto before = rawValue();
  ASSERT_TRUE(before);
  // Checks the form that queued() assumes while the entries are still there. The expected value
  // after the purge is built from the same helper.
  EXPECT_NE(before->find(queued(dir + "\\app\\Kestrova.exe")), std::wstring::npos)
      << "the system's own form of a queued delete";

  std::vector<std::string> lines;
  ASSERT_FALSE(deferdel::PurgeForSetup(deferdel::ReadPendingDeletes, deferdel::WritePendingDeletes, dir,
                                       [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[deferdel] cleared 4 pending reboot-delete(s) of the previous install"});
  auto after = rawValue();
  ASSERT_TRUE(after);
  // The whole value is compared, closing null included. The list passes through deferdel as
  // std::string, so the lone surrogate 0xD800 must survive the way to bytes and back for this to
  // hold.
  EXPECT_EQ(*after, foreign + slotDelete + L'\0')
      << "foreign entries and the rotated slot's delete keep their bytes and their order";

  // A restart carries out what is left: the foreign files go, the tree stays.
  auto sys = syspaths::SystemDir();
  ASSERT_TRUE(sys) << sys.error().message();
  // This has to follow the checks of the raw value, because the restart uses up the queue. The
  // timeout keeps a hanging wineboot from blocking the test for more than two minutes.
  auto run = base::SystemRunner()->Run(
      base::Context::Background(),
      {.program = *sys + "\\wineboot.exe", .args = {"-r"}, .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_FALSE(exists(s.Path("foreign.tmp")));
  EXPECT_FALSE(exists(s.Path("Kestrova.netfx\\ndp48.log")));
  // Had the purge missed the entry of either file, the restart would have deleted it.
  EXPECT_TRUE(exists(dir + "\\app\\Kestrova.exe"));
  EXPECT_TRUE(exists(dir + "\\kestrovad.exe"));
  EXPECT_FALSE(exists(s.Path("Kestrova.staging.1\\x.dll")))
      << "a rotated slot's queued delete survives the purge and is carried out";
}

TEST_F(PendingList, AListOfOnlyOurEntriesDisappears) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  // Nothing creates these paths here: queuing and purging work on the path text alone. The install
  // folder's own path counts as an entry too, hence 2 and not 1.
  ASSERT_FALSE(deferdel::ScheduleDeleteOnReboot(dir + "\\a.dll"));
  ASSERT_FALSE(deferdel::ScheduleDeleteOnReboot(dir));
  auto n = deferdel::Purge(deferdel::ReadPendingDeletes, deferdel::WritePendingDeletes, dir);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(rawValue()) << "the value is deleted, not left empty";
  // Nothing left to purge: nothing is written, and a missing value reads as empty.
  n = deferdel::Purge(
      deferdel::ReadPendingDeletes,
      [](const std::vector<std::string>&) {
        // The stub writer fails the test if it is called at all. It still returns success, so the
        // count can be checked afterwards.
        ADD_FAILURE() << "written";
        return base::Error::success();
      },
      dir);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(deferdel::WritePendingDeletes({})) << "deleting a missing value is success";
}

TEST_F(PendingList, AValueOfAnotherTypeIsAReadError) {
  setRawValue(std::wstring(L"\\??\\C:\\x") + L'\0', REG_SZ);
  auto list = deferdel::ReadPendingDeletes();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "PendingFileRenameOperations is not a multi-string value (registry type 1)");
  std::vector<std::string> lines;
  // A list that cannot be read does not stop Setup: the failure is logged and success returned.
  // The logged text wraps the reader's message from above, where type 1 is REG_SZ.
  EXPECT_FALSE(deferdel::PurgeForSetup(deferdel::ReadPendingDeletes, deferdel::WritePendingDeletes,
                                       "C:\\Program Files\\Kestrova",
                                       [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines,
            std::vector<std::string>{"[deferdel] cannot read the pending reboot-deletes, continuing: "
                                     "deferdel: read pending deletes: PendingFileRenameOperations is not a "
                                     "multi-string value (registry type 1)"});
}

TEST_F(PendingList, ScheduleDeleteOnRebootAppendsAnEmptyTarget) {
  hosttest::Scratch s;
  const std::string f = s.Path("ü.txt");
  ASSERT_FALSE(deferdel::ScheduleDeleteOnReboot(f));
  auto list = deferdel::ReadPendingDeletes();
  ASSERT_TRUE(list) << list.error().message();
  // The list is flat, source then target, and an empty target means delete. The reader must keep
  // the empty strings, or the pairs would shift. The ü shows that the path is converted as UTF-8
  // both ways.
  EXPECT_EQ(*list, (std::vector<std::string>{"\\??\\" + f, ""}));

  // The explicit length 6 keeps the null inside the string: C, colon, backslash, a, null, b. As a
  // C string the path would end at the null, and C:\a would be queued instead.
  base::Error err = deferdel::ScheduleDeleteOnReboot(std::string("C:\\a\0b", 6));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "scheduleDeleteOnReboot: encode path \"C:\\\\a\\x00b\": invalid argument");
}

TEST(OSReadDir, EntriesWithTheirKindsAndLinksAsReparsePoints) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  ASSERT_FALSE(s.fs().Mkdir(dir));
  ASSERT_FALSE(s.fs().Mkdir(dir + "\\sub"));
  writeFile(dir + "\\a.dll");
  auto windows = syspaths::WindowsDir();
  ASSERT_TRUE(windows);
  std::string skip = s.Symlink(*windows, dir + "\\windows");
  if (!skip.empty()) GTEST_SKIP() << skip;

  // The path ends in both kinds of separator, which must not change the listing.
  auto list = deferdel::OSReadDir(dir + "\\/");
  ASSERT_TRUE(list) << list.error().message();
  // The map sorts by name, so the check does not depend on the order in which the system lists
  // entries. The pair is directory, then reparse point; a link to a folder is both.
  std::map<std::string, std::pair<bool, bool>> got;
  for (const auto& e : *list) got[e.Name] = {e.Dir, e.Reparse};
  EXPECT_EQ(got, (std::map<std::string, std::pair<bool, bool>>{
                     {"a.dll", {false, false}}, {"sub", {true, false}}, {"windows", {true, true}}}));

  auto missing = deferdel::OSReadDir(dir + "\\none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().message().rfind("list " + dir + "\\none: ", 0), 0u) << missing.error().message();
}

TEST_F(PendingList, AJunctionToTheWindowsFolderIsNeverListedOrQueued) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  ASSERT_FALSE(s.fs().Mkdir(dir));
  writeFile(dir + "\\a.dll");
  auto windows = syspaths::WindowsDir();
  ASSERT_TRUE(windows);
  std::string skip = s.Symlink(*windows, dir + "\\windows");
  if (!skip.empty()) GTEST_SKIP() << skip;

  std::vector<std::string> listed;
  // Records every folder the walk asks for, then lists it for real, so a step into the link would
  // show up.
  auto readDir = [&](const std::string& d) {
    listed.push_back(d);
    return deferdel::OSReadDir(d);
  };
  auto report = deferdel::ScheduleTree(dir, dir, readDir, adminOnlyEverywhere(),
                                       deferdel::ScheduleDeleteOnReboot, deferdel::kMaxScheduled, nullptr);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->ReparsePoints, std::vector<std::string>{dir + "\\windows"});
  // The parent's listing shows the root is no link; the linked folder is never listed.
  EXPECT_EQ(listed, (std::vector<std::string>{base::winpath::Dir(dir), dir}));
  auto list = deferdel::ReadPendingDeletes();
  ASSERT_TRUE(list);
  // The file comes before its folder because the queue is carried out in order and a folder can be
  // deleted only once it is empty.
  EXPECT_EQ(*list, (std::vector<std::string>{"\\??\\" + dir + "\\a.dll", "", "\\??\\" + dir, ""}));
}

TEST(DirIdentity, StableForOneDirectoryAndAbsentWhenMissing) {
  hosttest::Scratch s;
  const std::string a = s.Path("a"), b = s.Path("b");
  ASSERT_FALSE(s.fs().Mkdir(a));
  ASSERT_FALSE(s.fs().Mkdir(b));
  auto ia = deferdel::DirIdentity(a), ia2 = deferdel::DirIdentity(a + "\\"), ib = deferdel::DirIdentity(b);
  ASSERT_TRUE(ia && ia2 && ib);
  EXPECT_TRUE(ia->exists);
  EXPECT_TRUE(std::regex_match(ia->id, std::regex("[0-9a-f]{8}:[0-9a-f]{16}"))) << ia->id;
  EXPECT_EQ(ia->id, ia2->id);
  EXPECT_NE(ia->id, ib->id);
  // The system reports a missing last part and a missing parent with different error codes. Both
  // must come back as a successful "does not exist", not as an error.
  for (const std::string& p : {s.Path("none"), s.Path("none\\deeper")}) {
    auto m = deferdel::DirIdentity(p);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->exists);
  }
}

TEST(UserWritable, TrustedOwnersAsTheSystemBuildsThem) {
  auto sids = deferdel::trustedSIDs();
  ASSERT_TRUE(sids) << sids.error().message();
  EXPECT_EQ(*sids, (std::vector<std::string>{deferdel::kLocalSystemSID, deferdel::kAdministratorsSID,
                                             deferdel::kTrustedInstallerSID}));
  // The scratch folder lies in the user's temporary folder, which the user owns (so
  // does every object under Wine, which makes up one descriptor for all): writable.
  hosttest::Scratch s;
  auto sec = deferdel::readObjectSecurity(s.Path(""));
  ASSERT_TRUE(sec) << sec.error().message();
  EXPECT_TRUE(std::regex_match(sec->owner, std::regex("S-1-5-21-[0-9-]+"))) << sec->owner;
  ASSERT_FALSE(sec->aces.empty());
  EXPECT_TRUE(std::regex_match(sec->aces[0].sid, std::regex("S-1-[0-9-]+"))) << sec->aces[0].sid;
  auto w = deferdel::UserWritable(s.Path(""));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(*w);
  // A missing path gives an error rather than false, so it cannot be mistaken for a folder that
  // users cannot write to.
  auto missing = deferdel::UserWritable(s.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("read the ACL of " + s.Path("none") + ": ", 0), 0u);
}

// A fixed answer of a stopped service, which leaves the apply lock to decide the outcome.
deferdel::ServiceProbe stopped() {
  return [] { return deferdel::ServiceQuery{"STATE : 1  STOPPED\r\n", {}, std::nullopt}; };
}

TEST(InstallSuperseded, TheRealApplyLockIsProbedWithoutWaiting) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  const std::string lockFile = s.Path("Kestrova.apply.lock");
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };

  EXPECT_FALSE(deferdel::InstallSuperseded(*host::NativeFileSystem(), dir, stopped(), log));
  EXPECT_FALSE(exists(lockFile)) << "the lock file the probe created is removed";

  {
    auto held = applylock::TryLockFile(lockFile);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(deferdel::InstallSuperseded(*host::NativeFileSystem(), dir, stopped(), log));
    // Exactly one line also proves that the first probe, with the lock free, logged nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("[uninstall] apply lock: updatesig: the lock file is held by another handle: ", 0), 0u)
        << lines[0];
  }
  EXPECT_FALSE(deferdel::InstallSuperseded(*host::NativeFileSystem(), dir, stopped(), log));
  EXPECT_TRUE(exists(lockFile)) << "a lock file that was there before stays";
}

TEST(RemoveInstallDir, RemovesAnUnheldTreeAtOnce) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  deferdel::RemoveInstallDir(host::NativeFileSystem(), base::SystemClock(), dir, stopped(), log);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[uninstall] install dir " + dir + " not found -- already removed"});

  lines.clear();
  ASSERT_FALSE(s.fs().Mkdir(dir));
  ASSERT_FALSE(s.fs().Mkdir(dir + "\\app"));
  writeFile(dir + "\\app\\Kestrova.exe");
  deferdel::RemoveInstallDir(host::NativeFileSystem(), base::SystemClock(), dir, stopped(), log);
  EXPECT_EQ(lines, (std::vector<std::string>{"[uninstall] removing install dir " + dir,
                                             "[uninstall] install dir removed on attempt 1: " + dir}));
  EXPECT_FALSE(exists(dir));
}

TEST_F(PendingList, AStaleTreeBesideTheInstallDirIsQueuedThroughTheSystem) {
  hosttest::Scratch s;
  const std::string dir = s.Path("Kestrova");
  const std::string slot = s.Path("Kestrova.staging.2");
  ASSERT_FALSE(s.fs().Mkdir(slot));
  writeFile(slot + "\\x.dll");
  ASSERT_TRUE(SetEnvironmentVariableW(L"KESV_INSTALL_DIR", base::utf8::Widen(dir).c_str()));
  std::vector<std::string> lines;
  base::Error err =
      deferdel::ScheduleTreeDeleteOnReboot(slot, [&](const std::string& l) { lines.push_back(l); });
  // The variable belongs to the whole process, so it is cleared before the asserts: one that
  // failed would return early and leave it set for later tests.
  SetEnvironmentVariableW(L"KESV_INSTALL_DIR", nullptr);
  // The scratch folder, the parent of the tree, is the user's own: the whole tree is
  // refused, nothing is queued.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "deferdel: \"" + s.Path("") + "\" is writable by a standard user");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(rawValue());

  // The same tree with an admin-only answer is queued through the system.
  lines.clear();
  ASSERT_TRUE(SetEnvironmentVariableW(L"KESV_INSTALL_DIR", base::utf8::Widen(dir).c_str()));
  // Only the writability answer is replaced; listing and queuing still go through the system.
  err = deferdel::scheduleTreeDeleteOnRebootWith(
      [] { return syspaths::InstallDir(syspaths::KnownProgramFiles); }, slot,
      {deferdel::OSReadDir, adminOnlyEverywhere(), deferdel::ScheduleDeleteOnReboot},
      [&](const std::string& l) { lines.push_back(l); });
  SetEnvironmentVariableW(L"KESV_INSTALL_DIR", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines.back(), "[reboot-delete] " + slot +
                              ": 1 files + 1 directories queued, 0 failed, 0 reparse points left alone, 0 "
                              "directories skipped, truncated=false");
  auto list = deferdel::ReadPendingDeletes();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"\\??\\" + slot + "\\x.dll", "", "\\??\\" + slot, ""}));
}

}  // namespace
