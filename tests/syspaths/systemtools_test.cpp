// The start-up line that names the system-tools directory, and the install
// directory's environment override switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/winpath.h"
#include "path_sources.h"
#include "syspaths/knownfolders.h"

namespace {

using testutil::failing;
using testutil::path;
using testutil::wow;

// Checks the start-up line about the system tools and the install directory's environment
// override. logLines runs LogSystemToolsDir on fake sources and returns what it logged, so a table
// can compare whole lines. The InstallDir test works on process-wide state instead, a real
// environment variable and the AllowInstallDirEnv switch, and has to put both back for the tests
// that run after it.
std::vector<std::string> logLines(const syspaths::SystemToolsSources& src) {
  std::vector<std::string> lines;
  syspaths::LogSystemToolsDir([&](const std::string& l) { lines.push_back(l); }, src);
  return lines;
}

TEST(LogSystemToolsDir, WritesExactlyOneOfThreeLines) {
  struct Case {
    syspaths::SystemToolsSources src;
    std::string want;
  };
  // A query that fails is its own case: it is not read as false, and the line then says pnputil
  // will not be started.
  auto wowFails = []() -> base::Result<bool> { return base::New("Access is denied."); };
  // The WOW64 answer picks pnputil's directory. False uses the system directory as it is; true
  // uses the Windows directory plus Sysnative, although the line still opens with the SysWOW64
  // path that was reported.
  const std::vector<Case> cases = {
      {{path("C:\\Windows\\system32"), path("C:\\Windows"), wow(false)},
       "system tools: C:\\Windows\\system32 (32-bit process on 64-bit Windows: false; pnputil: "
       "C:\\Windows\\system32\\pnputil.exe)"},
      {{path("C:\\Windows\\SysWOW64"), path("C:\\Windows"), wow(true)},
       "system tools: C:\\Windows\\SysWOW64 (32-bit process on 64-bit Windows: true; pnputil: "
       "C:\\Windows\\Sysnative\\pnputil.exe)"},
      // pnputil cannot be resolved: the path that never exists is named.
      {{path("C:\\Windows\\SysWOW64"), failing("gone"), wow(true)},
       "system tools: C:\\Windows\\SysWOW64 (32-bit process on 64-bit Windows: true; pnputil: "
       "\\\\?\\unavailable-system-directory\\pnputil.exe)"},
      {{path("C:\\Windows\\system32"), path("C:\\Windows"), wowFails},
       "system tools: C:\\Windows\\system32 (wow64 query failed: Access is denied.; pnputil will not be "
       "started)"},
      {{failing("The parameter is incorrect."), path("C:\\Windows"), wow(false)},
       "system tools: UNRESOLVED (system directory: The parameter is incorrect.): tools will not be started"},
      {{path("system32"), path("C:\\Windows"), wow(false)},
       "system tools: UNRESOLVED (system directory \"system32\" is not an absolute path): tools will not be "
       "started"},
  };
  // Comparing the whole vector also fails when a second line, or none, is written.
  for (const Case& c : cases) EXPECT_EQ(logLines(c.src), std::vector<std::string>{c.want});
}

void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  // Given an empty value, _putenv_s removes the variable.
  _putenv_s(name, value);
#else
  // The 1 overwrites an existing value. An empty value leaves the variable set but empty, unlike
  // the Windows branch.
  setenv(name, value, 1);
#endif
}

TEST(InstallDir, EnvironmentCountsOnlyWhileTheSwitchIsOn) {
  setEnv("KESV_INSTALL_DIR", "D:\\Elsewhere");
  syspaths::AllowInstallDirEnv = true;
  auto allowed = syspaths::InstallDir(path("C:\\Program Files"));
  syspaths::AllowInstallDirEnv = false;
  auto refused = syspaths::InstallDir(path("C:\\Program Files"));
  // Switch and variable are reset before the first assertion, because a failing ASSERT leaves the
  // test at once and would hand the override on to later tests.
  syspaths::AllowInstallDirEnv = true;
  setEnv("KESV_INSTALL_DIR", "");

  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, "D:\\Elsewhere");
  ASSERT_TRUE(refused) << refused.error().message();
  // The variable was still set during this call, so only the switch kept D:\Elsewhere out.
  EXPECT_EQ(*refused, "C:\\Program Files\\Kestrova");
  // The known folder's failure is the install directory's.
  auto unresolved = syspaths::InstallDir(failing("Element not found."));
  // The switch is on here but the variable holds no text, so the known folder is asked and its
  // error comes through.
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "install: Program Files known folder: Element not found.");
}

}  // namespace
