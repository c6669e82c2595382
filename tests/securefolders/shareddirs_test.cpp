// The shared logs folder: its parent readable by users, the folder itself writable,
// failures on the parent named as such.
#include "securefolders/shareddirs.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "securefolders/securedir.h"

namespace {

// The order matters: the parent is secured first, and a failure there must stop the work before
// the logs folder is touched.
TEST(EnsureSharedLogsDir, ParentReadableThenLogsModifiable) {
  const std::string logs = "C:\\ProgramData\\Kestrova\\logs";
  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    base::Error parentErr, logsErr;
    // How many times the creator must be called: 1 when the parent fails, otherwise 2. A null
    // wantErr stands for success.
    size_t calls;
    const char* wantErr;
  } cases[] = {
      {"both secured", {}, {}, 2, nullptr},
      {"parent fails", boom, {}, 1, "Kestrova folder \"C:\\\\ProgramData\\\\Kestrova\": boom"},
      {"logs fail", {}, boom, 2, "boom"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> calls;
    base::Error err =
        securefolders::EnsureSharedLogsDir(logs, [&](const std::string& p, const std::string& sddl) {
          calls.emplace_back(p, sddl);
          // The call has already been recorded, so a size of 1 means this is the parent's turn.
          return calls.size() == 1 ? c.parentErr : c.logsErr;
        });
    // Fatal on a mismatch, because the lines below index into calls.
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    EXPECT_EQ(calls[0], std::make_pair(std::string("C:\\ProgramData\\Kestrova"),
                                       std::string(securefolders::kUsersReadDirSDDL)));
    if (c.calls > 1) {
      EXPECT_EQ(calls[1], std::make_pair(logs, std::string(securefolders::kUsersModifyDirSDDL)));
    }
    if (c.wantErr) {
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
      // The parent's failure gains a prefix naming the folder, yet the cause must still be found
      // beneath it; the logs folder's failure arrives without a prefix.
      EXPECT_TRUE(base::Is(err, boom)) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
    }
  }
}

TEST(EnsureSharedStateDir, ProductFolderThenStateBothReadableOnly) {
  const std::string state = "C:\\ProgramData\\Kestrova\\state";
  std::vector<std::pair<std::string, std::string>> calls;
  base::Error err =
      securefolders::EnsureSharedStateDir(state, [&](const std::string& p, const std::string& sddl) {
        calls.emplace_back(p, sddl);
        return base::Error::success();
      });
  EXPECT_FALSE(err);
  // Unlike the logs folder, the state folder gets the same read-only rule for users as its parent.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"C:\\ProgramData\\Kestrova", securefolders::kUsersReadDirSDDL},
                       {state, securefolders::kUsersReadDirSDDL}}));
  // This creator fails at once, so the error is the parent's and carries its path.
  err = securefolders::EnsureSharedStateDir(
      state, [](const std::string&, const std::string&) { return base::New("not a plain directory"); });
  EXPECT_EQ(err.message(), "Kestrova folder \"C:\\\\ProgramData\\\\Kestrova\": not a plain directory");
}

}  // namespace
