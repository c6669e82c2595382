// The readiness marker read from a real folder on Windows (and under Wine): a plain
// marker with its owner, the refusals of a second hard link and of a directory, the
// 4097-byte read, and a marker reached through a junction or link, which is never read.
#include <windows.h>
// clang-format off
#include <winioctl.h>
// clang-format on
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "healthcheck/health.h"
#include "healthcheck/marker.h"
#include "host/fs_scratch.h"

namespace {

using healthcheck::MarkerFile;

const std::string kValid = R"({"schema":1,"version":"10.0.64","pid":100,"startedAt":"boot-1"})";

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(std::filesystem::path(base::utf8::Widen(path)), std::ios::binary) << data;
}

bool mkdir(const std::string& path) { return CreateDirectoryW(base::utf8::Widen(path).c_str(), nullptr); }

// <scratch>\ProgramData\Kestrova\state, made.
std::string makeStateDir(hosttest::Scratch& s, const std::string& programData) {
  EXPECT_TRUE(mkdir(s.Path(programData)));
  EXPECT_TRUE(mkdir(s.Path(programData + "\\Kestrova")));
  EXPECT_TRUE(mkdir(s.Path(programData + "\\Kestrova\\state")));
  return s.Path(programData + "\\Kestrova\\state");
}

MarkerFile read(const std::string& dir) {
  auto f = healthcheck::readDaemonReadyMarkerFrom(dir);
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : MarkerFile{};
}

TEST(ReadDaemonReadyMarker, APlainMarkerIsReadWithItsOwner) {
  hosttest::Scratch s;
  const std::string dir = makeStateDir(s, "ProgramData");
  writeFile(dir + "\\daemon-ready.json", kValid);
  MarkerFile f = read(dir);
  EXPECT_EQ(f.Content, kValid);
  EXPECT_FALSE(f.Reparse);
  EXPECT_EQ(f.Owner.rfind("S-1-", 0), 0u) << f.Owner;
  if (hosttest::UnderWine()) {
    // Wine reports its own user as every file's owner, which a release build does not
    // trust: only the Wine test build's list accepts this marker.
    EXPECT_EQ(f.Owner, "S-1-5-21-0-0-0-1000");
    EXPECT_EQ(healthcheck::markerVerdict(f, "10.0.64", 100).Reason,
              healthcheck::TrustsWineTestUser()
                  ? ""
                  : "the marker is owned by \"S-1-5-21-0-0-0-1000\", not SYSTEM/Administrators");
  }

  // One byte past the cap is read, so the decoder sees the marker is too large.
  writeFile(dir + "\\daemon-ready.json", std::string(5000, ' '));
  EXPECT_EQ(read(dir).Content.size(), 4097u);
}

TEST(ReadDaemonReadyMarker, RefusesASecondLinkADirectoryAndMissingEntries) {
  hosttest::Scratch s;
  const std::string dir = makeStateDir(s, "ProgramData");
  const std::string path = dir + "\\daemon-ready.json";
  writeFile(path, kValid);
  ASSERT_TRUE(CreateHardLinkW(base::utf8::Widen(s.Path("second-name.json")).c_str(),
                              base::utf8::Widen(path).c_str(), nullptr))
      << GetLastError();
  auto linked = healthcheck::readDaemonReadyMarkerFrom(dir);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), path + " has 2 hard links, want 1");

  ASSERT_TRUE(DeleteFileW(base::utf8::Widen(path).c_str()));
  ASSERT_TRUE(mkdir(path));
  auto directory = healthcheck::readDaemonReadyMarkerFrom(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), path + " is a directory");

  ASSERT_TRUE(RemoveDirectoryW(base::utf8::Widen(path).c_str()));
  auto missing = healthcheck::readDaemonReadyMarkerFrom(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open " + path + ": ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  auto noFolder = healthcheck::readDaemonReadyMarkerFrom(s.Path("nowhere\\state"));
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message().rfind("attributes of " + s.Path("nowhere\\state") + ": ", 0), 0u)
      << noFolder.error().message();
}

// The mount-point reparse data (not in mingw's user-mode headers).
struct MountPointReparse {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  WCHAR PathBuffer[1024];
};

// Makes link a junction to target; false when the system cannot.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!mkdir(link)) return false;
  std::wstring sub = L"\\??\\" + base::utf8::Widen(target);
  std::wstring print = base::utf8::Widen(target);
  MountPointReparse r{};
  r.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  r.SubstituteNameLength = static_cast<WORD>(sub.size() * sizeof(WCHAR));
  r.PrintNameOffset = static_cast<WORD>((sub.size() + 1) * sizeof(WCHAR));
  r.PrintNameLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::memcpy(r.PathBuffer, sub.c_str(), (sub.size() + 1) * sizeof(WCHAR));
  std::memcpy(r.PathBuffer + sub.size() + 1, print.c_str(), (print.size() + 1) * sizeof(WCHAR));
  r.ReparseDataLength = static_cast<WORD>(8 + (sub.size() + 1 + print.size() + 1) * sizeof(WCHAR));
  base::win::UniqueFileHandle h(
      CreateFileW(base::utf8::Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD got = 0;
  bool ok = h && DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, &r, 8 + r.ReparseDataLength, nullptr, 0,
                                 &got, nullptr);
  h.reset();
  DWORD attrs = GetFileAttributesW(base::utf8::Widen(link).c_str());
  if (ok && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  RemoveDirectoryW(base::utf8::Widen(link).c_str());
  return false;
}

TEST(ReadDaemonReadyMarker, AMarkerBehindAJunctionIsNeverRead) {
  hosttest::Scratch s;
  // The real state folder lives elsewhere; <ProgramData>\Kestrova leads to it.
  const std::string realDir = makeStateDir(s, "elsewhere");
  writeFile(realDir + "\\daemon-ready.json", kValid);
  ASSERT_TRUE(mkdir(s.Path("ProgramData")));
  const std::string link = s.Path("ProgramData\\Kestrova");
  const bool junction = makeJunction(link, s.Path("elsewhere\\Kestrova"));
  if (!junction) {
    // Wine 8 cannot set a mount point; a Unix link inside the prefix is what it shows
    // as a reparse point instead.
    std::string why = s.Symlink(s.Path("elsewhere\\Kestrova"), link);
    if (!why.empty()) GTEST_SKIP() << "neither a junction nor a link can be made here: " << why;
  }
  const std::string dir = link + "\\state";
  ASSERT_NE(GetFileAttributesW(base::utf8::Widen(dir + "\\daemon-ready.json").c_str()),
            INVALID_FILE_ATTRIBUTES)
      << "the marker is reachable through the link";

  MarkerFile behind = read(dir);
  EXPECT_TRUE(behind.Reparse);
  EXPECT_EQ(behind.Content, "");
  EXPECT_EQ(behind.Owner, "");
  EXPECT_EQ(healthcheck::markerVerdict(behind, "10.0.64", 100).Reason,
            "the marker is a reparse point or lies behind one");
  // The same file on its real path is plain.
  EXPECT_FALSE(read(realDir).Reparse);

  if (junction) RemoveDirectoryW(base::utf8::Widen(link).c_str());  // the link, not its target
}

}  // namespace
