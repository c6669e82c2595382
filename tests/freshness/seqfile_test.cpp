// The update sequence file: trust judgement, monotonic commits, atomic replacement,
// and the whole commit from a signed document.
#include "freshness/seqfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/syserr.h"
#include "freshness_fixture.h"
#include "scratch_fs.h"

namespace {

using freshness::ErrSeqRollback;
using freshness::ErrSeqUntrusted;
using freshness::FileObservation;

// Builds an observation that passes the ownership and plain-file checks: the file exists, SYSTEM
// owns it (S-1-5-18) and it is no link. A test using it can therefore fail only on the data.
FileObservation trusted(std::string data) {
  return FileObservation{true, std::move(data), "S-1-5-18", false};
}

// Each row breaks one rule and leaves the rest intact, so the message shows which check refused
// it. A default observation, meaning no file, and a file without the wanted entry both give 0
// without an error. An entry of another channel is still checked: "a/b":0 rejects the whole file
// although stable/win7 was asked for.
TEST(ParseSeqFile, TrustRules) {
  struct Case {
    // What the observer would report, in the order exists, data, owner SID, not plain.
    FileObservation obs;
    const char* wantErr;  // nullptr: trusted
    // Compared only on success; failing rows carry 0 as a filler.
    int64_t want;
  } cases[] = {
      {FileObservation{}, nullptr, 0},
      {trusted(R"({"v":1,"seq":{"stable/win7":7,"beta/win7":3}})"), nullptr, 7},
      {FileObservation{true, R"({"v":1,"seq":{"stable/win7":7}})", "S-1-5-32-544", false}, nullptr, 7},
      {trusted(R"({"v":1,"seq":{}})"), nullptr, 0},
      {FileObservation{true, "", "", true},
       "updatesig: the stored update sequence file is not trustworthy: it is, or lies behind, a reparse "
       "point",
       0},
      {FileObservation{true, "{}", "S-1-5-21-1-2-3-1001", false},
       "updatesig: the stored update sequence file is not trustworthy: owned by \"S-1-5-21-1-2-3-1001\", not "
       "SYSTEM/Administrators",
       0},
      {trusted(""), "updatesig: the stored update sequence file is not trustworthy: 0 bytes", 0},
      {trusted(std::string(4097, ' ')),
       "updatesig: the stored update sequence file is not trustworthy: 4097 bytes", 0},
      {trusted(R"({"v":2,"seq":{}})"),
       "updatesig: the stored update sequence file is not trustworthy: unsupported schema", 0},
      {trusted(R"({"v":1})"),
       "updatesig: the stored update sequence file is not trustworthy: unsupported schema", 0},
      {trusted(R"({"v":1,"seq":{"a/b":0}})"),
       "updatesig: the stored update sequence file is not trustworthy: entry \"a/b\" is not a positive "
       "number",
       0},
      {trusted(R"({"v":1,"seq":{"":4}})"),
       "updatesig: the stored update sequence file is not trustworthy: entry \"\" is not a positive number",
       0},
      {trusted(R"({"v":1,"seq":{}} x)"),
       "updatesig: the stored update sequence file is not trustworthy: trailing data", 0},
      {trusted(R"({"v":1,"seq":{},"x":1})"),
       "updatesig: the stored update sequence file is not trustworthy: json: unknown field \"x\"", 0},
      {trusted(R"({"v":1,"seq":{"a/b":1e999}})"),
       "updatesig: the stored update sequence file is not trustworthy: json: number out of range: 1e999", 0},
  };
  for (const auto& c : cases) {
    auto r = freshness::ParseSeqFile(c.obs, "stable", "win7");
    if (!c.wantErr) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It also ends the
      // test, so later rows do not run after such a failure.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.wantErr;
      EXPECT_EQ(r.error().message(), c.wantErr);
      // The text alone would not prove the kind: callers can match ErrSeqUntrusted whatever detail
      // the message carries.
      EXPECT_TRUE(base::Is(r.error(), ErrSeqUntrusted));
    }
  }
}

// Rendering compares the new number with the stored one for the same channel and os only, then
// writes all entries sorted by key. That is why beta/win10 comes first in the output although the
// input lists stable/win7 first.
TEST(RenderSeqFile, NeverGoesBackAndKeepsOtherEntries) {
  FileObservation seven = trusted(R"({"v":1,"seq":{"stable/win7":7,"beta/win10":2}})");
  // Committing the stored number again is allowed: 7 over 7 gives the same entries, so a repeated
  // commit does not fail.
  EXPECT_EQ(*freshness::RenderSeqFile(seven, "stable", "win7", 7),
            R"({"v":1,"seq":{"beta/win10":2,"stable/win7":7}})");
  EXPECT_EQ(*freshness::RenderSeqFile(seven, "stable", "win7", 8),
            R"({"v":1,"seq":{"beta/win10":2,"stable/win7":8}})");
  // 6 is below the stored 7, so no text is rendered and the result holds only the error.
  auto six = freshness::RenderSeqFile(seven, "stable", "win7", 6);
  EXPECT_TRUE(base::Is(six.error(), ErrSeqRollback));
  EXPECT_EQ(six.error().message(),
            "updatesig: freshness sequence is below the last applied one: committing 6 below the stored 7 "
            "for stable/win7");
  // An untrusted file is disregarded whole: no comparison, nothing carried over.
  FileObservation userOwned{true, R"({"v":1,"seq":{"stable/win7":99,"x/y":1}})", "S-1-5-21-5", false};
  // With the file trusted, 99 would refuse 6. Here the user's SID as owner voids it, so 6 is
  // accepted and x/y disappears.
  EXPECT_EQ(*freshness::RenderSeqFile(userOwned, "stable", "win7", 6), R"({"v":1,"seq":{"stable/win7":6}})");
  EXPECT_EQ(*freshness::RenderSeqFile(FileObservation{}, "a", "b", 5), R"({"v":1,"seq":{"a/b":5}})");
  // Sequences start at 1. A stored 0 would make the whole file untrusted on the next read, so it
  // is refused before rendering.
  EXPECT_EQ(freshness::RenderSeqFile(FileObservation{}, "a", "b", 0).error().message(),
            "sequence 0 is not positive");
  EXPECT_EQ(freshness::RenderSeqFile(FileObservation{}, "", "b", 1).error().message(),
            "channel and os are required");
  // Bytes that are not UTF-8 are written as U+FFFD rather than thrown out of the commit.
  EXPECT_EQ(*freshness::RenderSeqFile(FileObservation{}, "a\xff", "b", 5),
            "{\"v\":1,\"seq\":{\"a\xEF\xBF\xBD/b\":5}}");
}

// Runs commits against a scratch folder addressed in two ways: the code under test gets Windows
// paths (state_), while the test's own reads and writes go through hostPath.
class CommitSeqTest : public ::testing::Test {
 protected:
  // CommitSeq does not create the state folder, so it has to exist before a test commits.
  void SetUp() override {
    fs_ = &scratch_.fs();
    state_ = scratch_.Win("ProgramData\\Kestrova\\state");
    std::filesystem::create_directories(hostPath(""));
  }
  // Takes a path relative to the state folder, with backslashes; an empty string gives the folder
  // itself.
  std::string hostPath(const std::string& rel) {
    return scratch_.Host("ProgramData\\Kestrova\\state\\" + rel);
  }
  std::string read(const std::string& rel) { return testutil::ReadFile(hostPath(rel)); }
  // Observes through the real file with a trusted owner, as the Windows observer
  // reports a file the installer wrote.
  freshness::Observer observer() {
    return [this](const std::string& path) -> base::Result<FileObservation> {
      // The bound is one above the 4096 bytes a stored file may have, so a file exactly at the
      // limit is still read whole.
      auto data = freshness::ReadBounded(*fs_, path, 4097);
      if (!data) {
        // A missing file is a normal first commit and becomes an empty observation. Other read
        // errors are passed on, since treating them as missing would drop the stored floors.
        if (base::Is(data.error(), base::ErrNotExist)) return FileObservation{};
        return data.error();
      }
      return trusted(*data);
    };
  }
  testutil::ScratchFS scratch_;
  // Borrowed from scratch_ in SetUp and null before that.
  host::FileSystem* fs_ = nullptr;
  std::string state_;
};

// CommitSeq returns an error that is false on success, so ASSERT_FALSE means the commit went
// through.
TEST_F(CommitSeqTest, WritesAtomicallyAndOnlyForward) {
  ASSERT_FALSE(freshness::CommitSeq(*fs_, state_, observer(), "stable", "win7", 7));
  EXPECT_EQ(read("update-seq.json"), R"({"v":1,"seq":{"stable/win7":7}})");
  // 2 is accepted after 7 because beta/win7 has its own floor.
  ASSERT_FALSE(freshness::CommitSeq(*fs_, state_, observer(), "beta", "win7", 2));
  base::Error back = freshness::CommitSeq(*fs_, state_, observer(), "stable", "win7", 6);
  EXPECT_TRUE(base::Is(back, ErrSeqRollback));
  // The refused 6 changed nothing: both earlier entries are still there.
  EXPECT_EQ(read("update-seq.json"), R"({"v":1,"seq":{"beta/win7":2,"stable/win7":7}})");
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(hostPath(""))) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

// Each row is sound except for one point: the owner, a zero entry, or the schema number. One such
// fault is enough to drop the floor of 99 and the beta entry with it.
TEST_F(CommitSeqTest, AnUntrustedStoredFileIsReplacedByTheOneEntry) {
  struct Case {
    const char* name;
    std::string stored;
    std::string owner;
  } cases[] = {
      {"owned by a user", R"({"v":1,"seq":{"stable/win7":99,"beta/win7":4}})", "S-1-5-21-1-2-3-1001"},
      {"an entry of 0", R"({"v":1,"seq":{"stable/win7":99,"beta/win7":0}})", "S-1-5-18"},
      {"schema 2", R"({"v":2,"seq":{"stable/win7":99,"beta/win7":4}})", "S-1-5-32-544"},
  };
  for (const auto& c : cases) {
    // Written anew for each row, because the commit of the previous row replaced the file. The
    // temporary stream closes at the end of the statement, so the data is on disk before CommitSeq
    // reads it.
    std::ofstream(hostPath("update-seq.json"), std::ios::binary | std::ios::trunc) << c.stored;
    // Reads the real file but swaps in the row's owner, since the fixture's observer reports
    // SYSTEM for any file.
    auto observe = [&](const std::string& path) -> base::Result<FileObservation> {
      auto obs = observer()(path);
      if (obs) obs->Owner = c.owner;
      return obs;
    };
    // 6 lies below the untrusted 99: nothing of that file counts.
    base::Error err = freshness::CommitSeq(*fs_, state_, observe, "stable", "win7", 6);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(read("update-seq.json"), R"({"v":1,"seq":{"stable/win7":6}})") << c.name;
  }
}

// A file the next run would distrust for its size loses every floor: a commit that
// would outgrow the limit is refused and the stored file stays as it was.
TEST_F(CommitSeqTest, ACommitThatWouldOutgrowTheLimitKeepsTheStoredFile) {
  // The frame around the channel name takes 22 bytes, so the name gets 4096 - 22 = 4074 characters
  // and the file lands exactly on the limit.
  const std::string longChannel(4096 - std::string(R"({"v":1,"seq":{"/w":1}})").size(), 'c');
  const std::string full = R"({"v":1,"seq":{")" + longChannel + R"(/w":1}})";
  ASSERT_EQ(full.size(), 4096u);
  // Replacing 1 by 2 keeps the size at 4096 and passes. Adding ,"stable/win7":7 costs 16 bytes,
  // which gives the 4112 in the message.
  struct Case {
    std::string channel, os;
    int64_t seq;
    std::string wantErr, wantFile;
  } cases[] = {
      {longChannel, "w", 2, "", R"({"v":1,"seq":{")" + longChannel + R"(/w":2}})"},  // still 4096 bytes
      {"stable", "win7", 7,
       "updatesig: the update sequence file would exceed 4096 bytes: 4112 bytes with stable/win7", full},
  };
  for (const auto& c : cases) {
    std::ofstream(hostPath("update-seq.json"), std::ios::binary | std::ios::trunc) << full;
    base::Error err = freshness::CommitSeq(*fs_, state_, observer(), c.channel, c.os, c.seq);
    EXPECT_EQ(err ? err.message() : "", c.wantErr);
    // ErrSeqFileFull must appear exactly in the rows that expect an error, not on the commit that
    // still fits.
    EXPECT_EQ(base::Is(err, freshness::ErrSeqFileFull), !c.wantErr.empty());
    EXPECT_EQ(read("update-seq.json"), c.wantFile) << c.os;
  }
}

TEST_F(CommitSeqTest, RefusesMissingOrLinkedStateFolderAndMissingObserver) {
  // A missing state folder is an error and is not created on the way, as the check on "nope" below
  // confirms.
  auto missing = freshness::CommitSeq(*fs_, state_ + "\\nope", observer(), "a", "b", 1);
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));
  // rfind with position 0 tests for a prefix; the rest of the text comes from the file system and
  // is left open.
  EXPECT_EQ(missing.message().rfind("update sequence: state directory: ", 0), 0u) << missing.message();
  EXPECT_FALSE(std::filesystem::exists(hostPath("nope")));

#ifndef _WIN32  // the Windows tests make their links under Wine's drive_c
  // The link leads to the valid state folder, so the refusal is due to the link alone.
  std::filesystem::create_directory_symlink(hostPath(""), scratch_.Host("ProgramData\\link"));
  EXPECT_EQ(freshness::CommitSeq(*fs_, scratch_.Win("ProgramData\\link"), observer(), "a", "b", 1).message(),
            "update sequence: " + scratch_.Win("ProgramData\\link") +
                " is not a plain directory (link or reparse point)");
#endif
  EXPECT_EQ(freshness::CommitSeq(*fs_, state_, nullptr, "a", "b", 1).message(),
            "update sequence: no state directory or observer configured");
  EXPECT_EQ(freshness::CommitSeq(*fs_, state_, observer(), "a", "b", -3).message(),
            "update sequence: -3 is not positive");
  // An observer that fails is different from one that reports an untrusted file: the latter is
  // replaced, but here nothing is known about the stored floor, so the commit stops.
  auto failing = [](const std::string&) -> base::Result<FileObservation> {
    return base::New("access denied");
  };
  EXPECT_EQ(freshness::CommitSeq(*fs_, state_, failing, "a", "b", 1).message(),
            "update sequence: cannot judge the existing file: access denied");
}

// The document must pass the size limit, the signature and the version comparison before its
// sequence is committed. The returned value is the channel named in the document.
TEST_F(CommitSeqTest, CommitFromFreshFileChecksTheVersionAsText) {
  testfresh::Signer s;
  // The verifier accepts this signer's key only, which is what makes the forged document below
  // fail.
  freshness::Verifier v({s.pk}, testfresh::Tag());
  // Writes through the host path and returns the Windows path of the same file, the form
  // CommitFromFreshFile takes.
  auto write = [&](const std::string& name, const std::string& doc) {
    std::ofstream(scratch_.Host(name), std::ios::binary) << doc;
    return scratch_.Win(name);
  };
  freshness::Freshness f = testfresh::Valid();
  std::string good = write("good.json", s.Sign(testfresh::PayloadJSON(f)));
  auto ch = freshness::CommitFromFreshFile(v, *fs_, state_, observer(), good, "10.0.64");
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ(*ch, "stable");
  EXPECT_EQ(read("update-seq.json"), base::Sprintf("{\"v\":1,\"seq\":{\"stable/win7\":%d}}", f.Seq));

  f.Version = "10.0.65";
  // The higher number matters: if the version mismatch were let through, the stored sequence would
  // rise by 5 and the last check would show it.
  f.Seq += 5;
  std::string newer = write("newer.json", s.Sign(testfresh::PayloadJSON(f)));
  EXPECT_EQ(freshness::CommitFromFreshFile(v, *fs_, state_, observer(), newer, "10.0.64").error().message(),
            "freshness document names version \"10.0.65\", this installer is \"10.0.64\": not committing its "
            "sequence");
  EXPECT_EQ(freshness::CommitFromFreshFile(v, *fs_, state_, observer(), good, "10.0.64.0").error().message(),
            "freshness document names version \"10.0.64\", this installer is \"10.0.64.0\": not committing "
            "its sequence");
  // One byte over the limit is refused while reading, before any signature is looked at.
  std::string big = write("big.json", std::string(4097, ' '));
  EXPECT_EQ(freshness::CommitFromFreshFile(v, *fs_, state_, observer(), big, "10.0.64").error().message(),
            "read freshness document: " + big + " is larger than 4096 bytes");
  // The payload is valid and matches the installer; only the signing key is a different one.
  std::string forged =
      write("forged.json", testfresh::Signer().Sign(testfresh::PayloadJSON(testfresh::Valid())));
  auto bad = freshness::CommitFromFreshFile(v, *fs_, state_, observer(), forged, "10.0.64");
  EXPECT_TRUE(base::Is(bad.error(), freshness::ErrBadSignature));
  EXPECT_EQ(bad.error().message(), "freshness document: updatesig: bad signature");
  // After four refusals the file still holds the number from the first commit.
  EXPECT_EQ(read("update-seq.json"),
            base::Sprintf("{\"v\":1,\"seq\":{\"stable/win7\":%d}}", testfresh::Valid().Seq));
}

}  // namespace
