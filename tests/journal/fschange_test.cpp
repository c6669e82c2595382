// Renames and directory creations done then undone through a journal leave a scratch
// tree byte-identical; failures leave it untouched and are not undone.
#include "journal/fschange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "base/syserr.h"
#include "fakes/scratch_fs.h"

namespace {

namespace fs = std::filesystem;

// Every entry below the scratch root: relative path → "dir" or the file's bytes.
std::map<std::string, std::string> Snapshot(const testutil::ScratchFS& s) {
  // Keying by relative path makes two snapshots compare equal whatever order the iterator visits
  // entries in, and a missing or extra entry shows up as a difference, empty folders included.
  std::map<std::string, std::string> out;
  fs::path root = s.Host("");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    // The "file:" prefix keeps the two sorts of entry apart: a file whose bytes are "dir" is
    // stored as "file:dir", so it can't pass for a directory.
    out[rel] = e.is_directory() ? "dir" : "file:" + testutil::ReadFile(e.path());
  }
  return out;
}

// A small tree with a file holding every kind of byte, a nested folder and an empty one.
void MakeTree(const testutil::ScratchFS& s) {
  fs::create_directories(s.Host("app\\engines"));
  fs::create_directories(s.Host("empty"));
  fs::create_directories(s.Host("parked"));
  std::string bytes;
  // The values 0 to 255 include NUL, CR, LF and 0x1A, which text-mode handling could alter, so the
  // streams below are opened in binary mode.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The stream is a temporary, so it is flushed and closed at the end of the statement. The file
  // is therefore complete before a snapshot reads it, and no open handle stands in the way of a
  // rename.
  std::ofstream(s.Host("app\\a.dll"), std::ios::binary) << bytes;
  std::ofstream(s.Host("app\\engines\\e.exe"), std::ios::binary) << "engine";
  std::ofstream(s.Host("top.txt"), std::ios::binary) << "top\r\n";
}

// Both paths are relative to the scratch root and use backslashes. The test passes them through
// Win() for the change and through Host() for its own checks on disk.
struct RenameCase {
  const char* name;
  const char* from;
  const char* to;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class RenameRoundTrip : public testing::TestWithParam<RenameCase> {};

TEST_P(RenameRoundTrip, UndoLeavesTheTreeByteIdentical) {
  testutil::ScratchFS s;
  MakeTree(s);
  const auto before = Snapshot(s);

  journal::Journal j;
  ASSERT_FALSE(
      j.Do(std::make_unique<journal::RenameChange>(s.fs(), s.Win(GetParam().from), s.Win(GetParam().to))));
  // These two checks prove that the rename really took place. Without them, a change that did
  // nothing in both directions would still pass the snapshot comparison.
  EXPECT_FALSE(fs::exists(s.Host(GetParam().from)));
  EXPECT_TRUE(fs::exists(s.Host(GetParam().to)));

  journal::UndoReport r = j.Undo();
  ASSERT_TRUE(r.Complete()) << r.Err().message();
  EXPECT_EQ(Snapshot(s), before);
}

// The target folder "parked" comes from MakeTree, so the cases that move into it need no directory
// creation. The case names become part of the test names and so may hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Journal, RenameRoundTrip,
    testing::Values(RenameCase{"File", "top.txt", "top.renamed"},
                    RenameCase{"FileIntoAnotherFolder", "app\\a.dll", "parked\\a.dll"},
                    RenameCase{"FolderWithContents", "app", "app.old"},
                    RenameCase{"FolderIntoAnotherFolder", "app\\engines", "parked\\engines"}),
    [](const testing::TestParamInfo<RenameCase>& i) { return std::string(i.param.name); });

TEST(RenameChange, FailedRenameTouchesNothingAndIsNotUndone) {
  testutil::ScratchFS s;
  MakeTree(s);
  const auto before = Snapshot(s);

  journal::Journal j;
  auto ch = std::make_unique<journal::RenameChange>(s.fs(), s.Win("missing"), s.Win("parked\\missing"));
  // The description is read before the move into the journal, because ch is null afterwards.
  EXPECT_EQ(ch->Describe(), "rename " + s.Win("missing") + " → " + s.Win("parked\\missing"));
  base::Error err = j.Do(std::move(ch));
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
  // A change whose Do failed isn't kept by the journal, so the undo that follows has no step to
  // report and doesn't try to rename "parked\missing" back.
  EXPECT_TRUE(j.Empty());
  EXPECT_TRUE(j.Undo().steps.empty());
  EXPECT_EQ(Snapshot(s), before);
}

TEST(MkdirChange, UndoRemovesTheCreatedDirectory) {
  testutil::ScratchFS s;
  MakeTree(s);
  const auto before = Snapshot(s);

  journal::Journal j;
  ASSERT_FALSE(j.Do(std::make_unique<journal::MkdirChange>(s.fs(), s.Win("K.old"))));
  // The second directory lies inside the first, so this also tests the order: undo has to remove
  // K.old\engines before K.old, which would otherwise not be empty.
  ASSERT_FALSE(j.Do(std::make_unique<journal::MkdirChange>(s.fs(), s.Win("K.old\\engines"))));
  EXPECT_TRUE(fs::is_directory(s.Host("K.old\\engines")));

  journal::UndoReport r = j.Undo();
  ASSERT_TRUE(r.Complete()) << r.Err().message();
  EXPECT_EQ(Snapshot(s), before);
}

TEST(MkdirChange, AnExistingDirectoryIsNotTakenOver) {
  testutil::ScratchFS s;
  MakeTree(s);
  const auto before = Snapshot(s);

  journal::Journal j;
  // Success here would be harmful: the journal would record "app" as created by this run, and the
  // undo would then try to remove a folder that was there before.
  base::Error err = j.Do(std::make_unique<journal::MkdirChange>(s.fs(), s.Win("app")));
  EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.message();
  EXPECT_TRUE(j.Undo().steps.empty());
  EXPECT_EQ(Snapshot(s), before) << "the existing folder and its files stay";
}

// Something placed inside the created directory (and not taken back) keeps it: the undo
// fails rather than delete what it did not create.
TEST(MkdirChange, UndoDeletesNothingItDidNotCreate) {
  testutil::ScratchFS s;
  journal::Journal j;
  ASSERT_FALSE(j.Do(std::make_unique<journal::MkdirChange>(s.fs(), s.Win("K.old"))));
  // The file is written directly and not through the journal, so the undo has no record of it and
  // finds K.old not empty.
  std::ofstream(s.Host("K.old\\kept.txt"), std::ios::binary) << "kept";

  journal::UndoReport r = j.Undo();
  // This is an ASSERT because the next line indexes the first failed step, which would be out of
  // range on an empty list.
  ASSERT_EQ(r.Failed().size(), 1u);
  EXPECT_EQ(r.Failed()[0].Describe(), "mkdir " + s.Win("K.old"));
  EXPECT_EQ(testutil::ReadFile(s.Host("K.old\\kept.txt")), "kept");
}

}  // namespace
