// The end-of-install sequence commit: nothing without -fresh, the state folder from
// ProgramData, the logged channel on success, errors unchanged otherwise.
#include "freshness/seqenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/syserr.h"
#include "base/winpath.h"
#include "freshness/freshness_fixture.h"
#include "kestrova/settings.h"
#include "scratch_fs.h"
#include "test_tempdir.h"

namespace {

using freshness::FileObservation;

TEST(SeqEnv, StateFolderUnderProgramData) {
  // The lookup of ProgramData is passed in as a function, so the test can fix its answer or make
  // it fail without touching the system.
  auto env =
      freshness::SeqEnvFrom([]() -> base::Result<std::string> { return std::string("C:\\ProgramData"); });
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->stateDir, "C:\\ProgramData\\Kestrova\\state");
  EXPECT_TRUE(env->observe);

  const base::Error boom = base::New("element not found");
  auto failed = freshness::SeqEnvFrom([&]() -> base::Result<std::string> { return boom; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "resolve ProgramData: element not found");
  // The added prefix must wrap the cause, not replace it, so that callers can still match the
  // original error.
  EXPECT_TRUE(base::Is(failed.error(), boom));
}

class CommitFreshSeqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() + "/state");
    deps_.fs = host::NativeFileSystem();
    deps_.verifier = &verifier_;
    deps_.version = "10.0.64";
    deps_.log = [this](const std::string& l) { lines_.push_back(l); };
    deps_.env = [this]() -> base::Result<freshness::SeqEnv> {
      // Counted so that a test can show the state folder was not even looked up.
      ++envCalls_;
      return freshness::SeqEnv{base::winpath::Join(tmp_.path(), "state"),
                               [this](const std::string& p) { return observe(p); }};
    };
  }
  // The file as the Windows observer reports one the installer wrote.
  base::Result<FileObservation> observe(const std::string& path) {
    auto data = freshness::ReadBounded(*deps_.fs, path, 4097);
    if (!data) {
      // A missing file is a normal state, reported as an empty observation, so that the first
      // commit can start from nothing. Other read errors are passed on.
      if (base::Is(data.error(), base::ErrNotExist)) return FileObservation{};
      return data.error();
    }
    // S-1-5-18 is the LocalSystem account. The real owner here is the user running the test, so
    // the observation states the owner instead of reading it.
    return FileObservation{true, *data, "S-1-5-18", false};
  }
  std::string writeDoc(const freshness::Freshness& f) {
    // The temporary stream closes at the end of this statement, so the document is complete on
    // disk before its path is returned.
    std::ofstream(tmp_.path() + "/fresh.json", std::ios::binary) << signer_.Sign(testfresh::PayloadJSON(f));
    return base::winpath::Join(tmp_.path(), "fresh.json");
  }
  std::string seqFile() { return testutil::ReadFile(tmp_.path() + "/state/update-seq.json"); }

  testutil::TempDir tmp_;
  testfresh::Signer signer_;
  // Built from signer_.pk, so it must stay declared after signer_: members are initialised in the
  // order of declaration.
  freshness::Verifier verifier_{{signer_.pk}, testfresh::Tag()};
  freshness::FreshSeqDeps deps_;
  std::vector<std::string> lines_;
  int envCalls_ = 0;
};

TEST_F(CommitFreshSeqTest, NothingWithoutTheOption) {
  // deps_.fresh is still empty, which means the option was not given. The result is an Error, so
  // false means success.
  EXPECT_FALSE(freshness::CommitFreshSeq(deps_));
  EXPECT_EQ(envCalls_, 0);
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/state/update-seq.json"));
}

TEST_F(CommitFreshSeqTest, CommitsTheNamedDocumentAndLogsItsChannel) {
  deps_.fresh = writeDoc(testfresh::Valid());
  ASSERT_FALSE(freshness::CommitFreshSeq(deps_));
  EXPECT_EQ(lines_, std::vector<std::string>{"[install] update sequence recorded for channel stable"});
  // The key joins the document's channel and OS, and the number is its seq, not its issued_at of
  // 1765000000.
  EXPECT_EQ(seqFile(), R"({"v":1,"seq":{"stable/win7":1765000100}})");
}

TEST_F(CommitFreshSeqTest, FailuresAreReturnedAndNothingIsWritten) {
  freshness::Freshness newer = testfresh::Valid();
  // The document is validly signed and differs from deps_.version only here, so the refusal comes
  // from the version comparison.
  newer.Version = "10.0.65";
  deps_.fresh = writeDoc(newer);
  base::Error err = freshness::CommitFreshSeq(deps_);
  EXPECT_EQ(err.message(),
            "freshness document names version \"10.0.65\", this installer is \"10.0.64\": not committing its "
            "sequence");

  // deps_.fresh still names the 10.0.65 document, yet this error is the one returned: the
  // environment is resolved before the document's version is judged.
  deps_.env = []() -> base::Result<freshness::SeqEnv> { return base::New("resolve ProgramData: boom"); };
  EXPECT_EQ(freshness::CommitFreshSeq(deps_).message(), "resolve ProgramData: boom");
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/state/update-seq.json"));
}

TEST(CommitFreshSeq, ProductionCommitsTheGivenDocumentForThisVersion) {
  testutil::ScratchFS s;
  // Only the wiring is inspected; this document is never opened. The commit at the end uses an
  // empty path and therefore has nothing to do.
  freshness::FreshSeqDeps d = freshness::SystemFreshSeqDeps(s.shared(), "C:\\Updates\\fresh.json");
  EXPECT_EQ(d.fs, s.shared());
  EXPECT_EQ(d.fresh, "C:\\Updates\\fresh.json");
  EXPECT_EQ(d.version, KV_TARGET_VERSION);
  // Compares addresses: the dependencies must point at the shared embedded verifier, not at a
  // copy.
  EXPECT_EQ(d.verifier, &freshness::EmbeddedVerifier());
  EXPECT_FALSE(freshness::CommitFreshSeq(freshness::SystemFreshSeqDeps(s.shared(), "")));
}

}  // namespace
