// Protected folders on Windows (and what Wine can show of them): creation, repair,
// refusal of files and junctions at the path, and the resulting owner and DACL.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
// clang-format on
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "securefolders/securedir.h"
#include "test_tempdir.h"

namespace {

namespace stdfs = std::filesystem;

// Looks for an export that Wine adds to ntdll.dll and Windows lacks. The tests that compare owner
// or DACL skip on it, after the checks that hold on both systems.
bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

constexpr const char* kNoAcls =
    "Wine does not store owners or DACLs (SetSecurityInfo succeeds and changes nothing)";

struct Security {
  std::string owner;  // SDDL owner part, e.g. "O:BA"
  std::string dacl;   // SDDL DACL part
};

// Fetches one descriptor with both parts, then converts it twice with a single information flag,
// so owner and DACL come back as separate strings. A conversion that fails leaves its field empty,
// and the caller's comparison then reports it.
Security readSecurity(const std::string& path) {
  base::win::UniqueLocal<void> sd;
  std::wstring w = base::utf8::Widen(path);
  DWORD rc =
      GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, sd.put());
  EXPECT_EQ(rc, 0u);
  Security out;
  for (auto [info, dst] :
       {std::pair{OWNER_SECURITY_INFORMATION, &out.owner}, {DACL_SECURITY_INFORMATION, &out.dacl}}) {
    base::win::UniqueLocal<wchar_t> s;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.get(), SDDL_REVISION_1, info, s.put(),
                                                             nullptr)) {
      *dst = base::utf8::Narrow(s.get());
    }
  }
  return out;
}

// The mount-point reparse data (not in mingw's user-mode headers).
struct MountPointReparse {
  // The tag, data length and reserved word form an 8-byte header that ReparseDataLength leaves
  // out.
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  // Name offsets and lengths are in bytes, offsets count from the start of PathBuffer, and lengths
  // leave out the terminating null.
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  WCHAR PathBuffer[1024];
};

// Turns the empty directory link into a junction to target; false when the system
// cannot.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(base::utf8::Widen(link).c_str(), nullptr)) return false;
  std::wstring sub = L"\\??\\" + base::utf8::Widen(target);
  std::wstring print = base::utf8::Widen(target);
  MountPointReparse r{};
  r.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  r.SubstituteNameOffset = 0;
  r.SubstituteNameLength = static_cast<WORD>(sub.size() * sizeof(WCHAR));
  // For the target C:\t the substitute name has 8 characters and a null, so the print name starts
  // at byte (8 + 1) * 2 = 18.
  r.PrintNameOffset = static_cast<WORD>((sub.size() + 1) * sizeof(WCHAR));
  r.PrintNameLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::memcpy(r.PathBuffer, sub.c_str(), (sub.size() + 1) * sizeof(WCHAR));
  std::memcpy(r.PathBuffer + sub.size() + 1, print.c_str(), (print.size() + 1) * sizeof(WCHAR));
  // The leading 8 covers the four name offset and length words. For C:\t this gives 8 + (8 + 1 + 4
  // + 1) * 2 = 36, and with the header 44 bytes go to DeviceIoControl.
  r.ReparseDataLength = static_cast<WORD>(8 + (sub.size() + 1 + print.size() + 1) * sizeof(WCHAR));
  // Backup semantics are needed to open a directory at all, and the reparse flag opens the link
  // itself instead of following it.
  base::win::UniqueFileHandle h(
      CreateFileW(base::utf8::Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, &r, 8 + r.ReparseDataLength, nullptr, 0, &got,
                            nullptr);
  // The handle was opened without sharing, so it is closed before the link is looked at by path
  // again.
  h.reset();
  // Success of the control call is not enough: the folder must also carry the reparse attribute.
  // After a false return from here the link can remain as an ordinary directory.
  DWORD attrs = GetFileAttributesW(base::utf8::Widen(link).c_str());
  return ok && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(EnsureDirSDDL, CreatesThenRepairsAProtectedFolder) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "\\Kestrova.logs";
  ASSERT_FALSE(securefolders::ensureDirSDDL(dir, securefolders::kUsersReadDirSDDL));
  EXPECT_TRUE(stdfs::is_directory(dir));
  // An existing folder is secured again, not refused.
  std::ofstream(dir + "\\setup.log") << "kept";
  // The second call uses a different descriptor on purpose: the DACL read below can only match if
  // it replaced the one from the first call.
  ASSERT_FALSE(securefolders::ensureDirSDDL(dir, securefolders::kAdminOnlyDirSDDL));
  EXPECT_TRUE(stdfs::exists(dir + "\\setup.log"));

  if (onWine()) GTEST_SKIP() << kNoAcls;
  Security s = readSecurity(dir);
  EXPECT_EQ(s.owner, "O:BA");
  // P marks the DACL as protected from inheritance; SYSTEM and Administrators get full control,
  // which OICI passes on to files and subfolders.
  EXPECT_EQ(s.dacl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(EnsureDirSDDL, AnOpenFolderComesOutWithExactlyTheProtectedDacl) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "\\open";
  // Everyone full control, inheriting from the parent.
  base::win::UniqueLocal<void> open;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                   open.put(), nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), open.get(), FALSE};
  ASSERT_TRUE(CreateDirectoryW(base::utf8::Widen(dir).c_str(), &sa));

  ASSERT_FALSE(securefolders::ensureDirSDDL(dir, securefolders::kUsersModifyDirSDDL));
  if (onWine()) GTEST_SKIP() << kNoAcls;
  Security s = readSecurity(dir);
  EXPECT_EQ(s.owner, "O:BA");
  // The whole string is compared, so a leftover WD entry, an inherited entry or a missing P would
  // each fail the test.
  EXPECT_EQ(s.dacl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
}

TEST(EnsureDirSDDL, RefusesAFileAtThePath) {
  testutil::TempDir tmp;
  const std::string path = tmp.path() + "\\Kestrova.logs";
  std::ofstream(path) << "not a folder";
  base::Error err = securefolders::ensureDirSDDL(path, securefolders::kUsersReadDirSDDL);
  EXPECT_EQ(err.message(), base::Sprintf("%q is not a plain directory (reparse point?)", path));
  // The creator built for the same job must refuse the file as well, not only ensureDirSDDL.
  EXPECT_FALSE(securefolders::MkdirAdminWindows(path, false).ok());
}

TEST(EnsureDirSDDL, RefusesAJunctionAndLeavesItsTargetAlone) {
  testutil::TempDir tmp;
  const std::string target = tmp.path() + "\\target";
  ASSERT_TRUE(CreateDirectoryW(base::utf8::Widen(target).c_str(), nullptr));
  const std::string link = tmp.path() + "\\Kestrova.logs";
  if (!makeJunction(link, target)) {
    GTEST_SKIP() << "this system cannot make a junction (Wine 8 cannot set a mount point; "
                    "UnixLinkInDriveC covers the refusal of a link there)";
  }
  base::Error err = securefolders::ensureDirSDDL(link, securefolders::kAdminOnlyDirSDDL);
  EXPECT_EQ(err.message(), base::Sprintf("%q is not a plain directory (reparse point?)", link));
  // Removing a junction by its path takes away the link and not the folder it points to.
  RemoveDirectoryW(base::utf8::Widen(link).c_str());
}

TEST(EnsureDirSDDL, SystemFailuresAreReturned) {
  testutil::TempDir tmp;
  base::Error noParent =
      securefolders::ensureDirSDDL(tmp.path() + "\\missing\\child", securefolders::kAdminOnlyDirSDDL);
  // Only the last path component may be created: a missing parent is an error, and the next check
  // shows that it was not made on the way.
  EXPECT_TRUE(base::Is(noParent, base::ErrNotExist)) << noParent.message();
  EXPECT_FALSE(stdfs::exists(tmp.path() + "\\missing"));

  EXPECT_FALSE(securefolders::ensureDirSDDL(tmp.path() + "\\bad", "D:P(nonsense").ok());
  // A descriptor that cannot be parsed must leave no folder behind, since that folder would have
  // no protection.
  EXPECT_FALSE(stdfs::exists(tmp.path() + "\\bad"));

  // A descriptor without a DACL has nothing to apply.
  base::Error noDacl = securefolders::ensureDirSDDL(tmp.path() + "\\nodacl", "O:BA");
  EXPECT_EQ(base::SysCode(noDacl), base::win32err::kObjectNotFound) << noDacl.message();
}

TEST(MkdirAdmin, TheWindowsCreatorMakesAMissingFolder) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "\\Kestrova.netfx";
  // An error object converts to true when it holds a failure, so ASSERT_FALSE means success here.
  ASSERT_FALSE(securefolders::MkdirAdminWindows(dir, false));
  EXPECT_TRUE(stdfs::is_directory(dir));
}

}  // namespace
