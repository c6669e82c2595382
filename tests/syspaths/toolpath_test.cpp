// The install directory and the trusted tool paths from fake system sources.
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "path_sources.h"
#include "syspaths/installdir.h"
#include "syspaths/toolpath.h"

namespace {

using testutil::failing;
using testutil::path;
using testutil::wow;
using syspaths::PathSource;

// A source that must not be asked.
PathSource untouched() {
  return []() -> base::Result<std::string> {
    ADD_FAILURE() << "source consulted";
    // ADD_FAILURE records the failure without leaving the function, so an error is still returned
    // and the remaining cases run.
    return base::New("consulted");
  };
}

// Folds both outcomes into one string, so a single want column can hold either a path or, behind
// "error: ", a message.
std::string textOf(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(InstallDirFrom, OverrideThenProgramFiles) {
  struct Case {
    bool allow;
    // override is special only after a member function's declarator, so it is a legal field name.
    std::string override;
    PathSource pf;
    std::string want;
  };
  // An allowed, non-empty override wins as it stands: a relative one is kept and Program Files is
  // not asked. Otherwise the product folder is joined on, and a trailing separator is not doubled.
  // "\Program Files" has no drive and so is not absolute. Messages quote the path with its
  // backslashes escaped, which is why one becomes two.
  const std::vector<Case> cases = {
      {true, "D:\\custom", untouched(), "D:\\custom"},
      {true, "relative\\kept as is", untouched(), "relative\\kept as is"},
      {true, "", path("C:\\Program Files"), "C:\\Program Files\\Kestrova"},
      {false, "D:\\custom", path("C:\\Program Files"), "C:\\Program Files\\Kestrova"},
      {false, "", path("C:\\Program Files\\"), "C:\\Program Files\\Kestrova"},
      {false, "", failing("Element not found."), "error: install: Program Files known folder: Element not found."},
      {false, "", path(""), "error: install: Program Files folder \"\" is not an absolute path"},
      {false, "", path("\\Program Files"), "error: install: Program Files folder \"\\\\Program Files\" is not an absolute path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(syspaths::InstallDirFrom(c.allow, c.override, c.pf)), c.want) << c.override;
  }
}

TEST(InstallDirFrom, KnownFolderErrorStaysReachable) {
  base::Error cause = base::New("Element not found.");
  // The table above compares only text. This shows that the wrapped error still carries its cause,
  // so a caller can test for it with base::Is.
  auto r = syspaths::InstallDirFrom(false, "", [&]() -> base::Result<std::string> { return cause; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), cause));
}

TEST(SystemToolPath, NamesAndDirectories) {
  struct Case {
    PathSource sys;
    std::string name;
    std::string want;
  };
  // A run of trailing separators of either kind collapses into one, and the root "C:\" gives
  // "C:\route", not the drive-relative "C:route". No extension is added to a bare name such as
  // tasklist. A name must be a single path element: one with a slash, backslash or colon is
  // refused, as are "", "." and "..", since each could lead out of the system directory or name no
  // file in it.
  const std::vector<Case> cases = {
      {path("C:\\Windows\\System32\\"), "sc.exe", "C:\\Windows\\System32\\sc.exe"},
      {path("C:\\Windows\\System32"), "sc.exe", "C:\\Windows\\System32\\sc.exe"},
      {path("C:\\Windows\\System32\\/\\"), "tasklist", "C:\\Windows\\System32\\tasklist"},
      {path("C:\\"), "route", "C:\\route"},
      {path("C:\\Windows\\System32"), "..\\sc.exe", "error: invalid tool name \"..\\\\sc.exe\""},
      {path("C:\\Windows\\System32"), "C:sc.exe", "error: invalid tool name \"C:sc.exe\""},
      {path("C:\\Windows\\System32"), "bin/sc.exe", "error: invalid tool name \"bin/sc.exe\""},
      {path("C:\\Windows\\System32"), "", "error: invalid tool name \"\""},
      {path("C:\\Windows\\System32"), ".", "error: invalid tool name \".\""},
      {path("C:\\Windows\\System32"), "..", "error: invalid tool name \"..\""},
      {failing("boom"), "sc.exe", "error: system directory: boom"},
      {path(""), "sc.exe", "error: system directory \"\" is not an absolute path"},
      {path("Windows\\System32"), "sc.exe", "error: system directory \"Windows\\\\System32\" is not an absolute path"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(syspaths::SystemToolPath(c.sys, c.name)), c.want) << c.name;
}

TEST(TrustedWorkDir, ReturnsTheDirectoryUnchanged) {
  // The directory is checked but not rewritten: the trailing separator stays, where SystemToolPath
  // would fold it into the join.
  EXPECT_EQ(textOf(syspaths::TrustedWorkDir(path("C:\\Windows\\System32\\"))), "C:\\Windows\\System32\\");
  EXPECT_EQ(textOf(syspaths::TrustedWorkDir(path("x"))), "error: system directory \"x\" is not an absolute path");
}

// Windows redirects System32 to SysWOW64 for a 32-bit process. Sysnative is the alias that reaches
// the real directory, and it is visible to 32-bit processes alone, so a 64-bit one must not be
// given it.
TEST(NativeToolPath, SysnativeOnlyForA32BitProcessOn64BitWindows) {
  auto wowFails = []() -> base::Result<bool> { return base::New("denied"); };
  struct Case {
    syspaths::Wow64Query wow64;
    PathSource win;
    PathSource sys;
    std::string name;
    std::string want;
  };
  // The untouched() entries prove which source is asked: the system directory when the answer is
  // false, the Windows directory when it is true, and neither when the query fails or the name is
  // invalid.
  const std::vector<Case> cases = {
      {wow(false), untouched(), path("C:\\Windows\\System32\\"), "pnputil.exe", "C:\\Windows\\System32\\pnputil.exe"},
      {wow(true), path("C:\\Windows\\"), untouched(), "pnputil.exe", "C:\\Windows\\Sysnative\\pnputil.exe"},
      {wow(true), failing("no windows dir"), untouched(), "pnputil.exe", "error: system directory: no windows dir"},
      {wow(true), path("Windows"), untouched(), "pnputil.exe",
       "error: system directory \"Windows\" is not an absolute path"},
      {wow(false), untouched(), path(""), "pnputil.exe", "error: system directory \"\" is not an absolute path"},
      {wowFails, untouched(), untouched(), "pnputil.exe", "error: wow64 query: denied"},
      {wow(false), untouched(), untouched(), "x\\pnputil.exe", "error: invalid tool name \"x\\\\pnputil.exe\""},
  };
  for (const Case& c : cases) {
    // Labelled by want, because the tool name is the same in nearly every row.
    EXPECT_EQ(textOf(syspaths::NativeToolPath(c.wow64, c.win, c.sys, c.name)), c.want) << c.want;
  }
}

TEST(ToolPathOrUnavailable, UnresolvedToolsPointNowhere) {
  EXPECT_EQ(syspaths::ToolPathOrUnavailable(std::string("C:\\W\\sc.exe"), "sc.exe"), "C:\\W\\sc.exe");
  // A failure turns into a path in a directory that does not exist, so starting the tool fails. A
  // bare "sc.exe" would be looked up along the search path instead.
  EXPECT_EQ(syspaths::ToolPathOrUnavailable(base::New("x"), "sc.exe"),
            "\\\\?\\unavailable-system-directory\\sc.exe");
}

}  // namespace
