// The file-system seam against real files: a mapped drive in a temporary directory
// on Linux, the real file system under Wine (and Windows).
#include <gtest/gtest.h>

#include "base/syserr.h"
#include "fs_scratch.h"
#include "host/fs.h"

namespace {

using hosttest::Scratch;

// Runs one set of expectations against whatever host::FileSystem a Scratch supplies; each test
// that touches files makes its own Scratch, so names can repeat between tests. writeFile prepares
// files and content reads them back, both through the interface under test. A base::Error that is
// set means failure, so EXPECT_FALSE around a call expects it to succeed. An ASSERT inside
// writeFile leaves only writeFile, and the calling test goes on. The link tests share a
// parameterised fixture and expect less under Wine, and FailingStepFS breaks one chosen step of
// WriteFileAtomic.
void writeFile(host::FileSystem& fs, const std::string& path, std::string_view data) {
  auto f = fs.Create(path, host::CreateMode::Truncate);
  ASSERT_TRUE(f.ok()) << f.error().message();
  auto n = (*f)->Write(data);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, data.size());
  ASSERT_FALSE((*f)->Close()) << path;
}

// The whole content, read through a small buffer so that reads end mid-file.
base::Result<std::string> readFile(host::FileSystem& fs, const std::string& path) {
  auto f = fs.Open(path);
  if (!f) return f.error();
  std::string out;
  // With full reads, the 10007-byte file of the first test takes 1430 of them, the last returning
  // 4 bytes.
  char buf[7];
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n) return n.error();
    // A count of zero marks the end of the file; a failure arrives as an error and not as a short
    // count.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (auto err = (*f)->Close()) return err;
  return out;
}

// A failed read comes back as its message in angle brackets, so a comparison in the calling test
// fails and shows the cause.
std::string content(host::FileSystem& fs, const std::string& path) {
  auto r = readFile(fs, path);
  if (r) return *r;
  std::string failed = "<";  // built in steps: GCC 12 warns (falsely) on "<" + s + ">"
  failed += r.error().message();
  failed += '>';
  return failed;
}

// The expected text of a failed operation on one path.
std::string opText(const std::string& op, const std::string& path, const base::Error& err) {
  // The system text is rebuilt from the code inside err itself. This checks the operation, the
  // path and the layout, but not which error occurred, so callers pair it with base::Is.
  return op + " " + path + ": " + base::FromSysCode(base::SysCode(err)).message();
}

// Keeps the order of the listing, which lets tests check sorting as well as membership.
std::vector<std::string> names(const std::vector<host::FileInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.name);
  return out;
}

TEST(FileRoundTrip, CreateWriteSyncReadBack) {
  Scratch s;
  std::string p = s.Path("a.txt");
  auto f = s.fs().Create(p, host::CreateMode::Exclusive);
  ASSERT_TRUE(f.ok()) << f.error().message();
  // value_or(0) turns a failed write into a wrong count, so one comparison covers both errors and
  // short writes.
  ASSERT_EQ((*f)->Write("hello, ").value_or(0), 7u);
  ASSERT_EQ((*f)->Write(std::string(10000, 'x')).value_or(0), 10000u);
  EXPECT_FALSE((*f)->Sync());
  ASSERT_FALSE((*f)->Close());

  // A closed file refuses every use: its handle number may already be another file's.
  base::Error closed = (*f)->Write("late").error();
  EXPECT_TRUE(base::Is(closed, host::ErrClosed));
  EXPECT_EQ(closed.message(), "write " + p + ": file already closed");
  // Closing twice is an error and not a silent success, so code that closes early must not close
  // again and treat the result as a failure.
  EXPECT_TRUE(base::Is((*f)->Close(), host::ErrClosed));

  EXPECT_EQ(content(s.fs(), p), "hello, " + std::string(10000, 'x'));
  auto st = s.fs().Stat(p);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->name, "a.txt");
  EXPECT_EQ(st->size, 10007u);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_GT(st->modified.time_since_epoch().count(), 0);
}

TEST(FileRoundTrip, TruncateEmptiesAnExistingFile) {
  Scratch s;
  std::string p = s.Path("log.txt");
  writeFile(s.fs(), p, "a long first generation");
  // The second text is shorter on purpose: without truncation the file would read "shortg first
  // generation".
  writeFile(s.fs(), p, "short");
  EXPECT_EQ(content(s.fs(), p), "short");
}

TEST(FileRoundTrip, AppendKeepsTheBytesAndWritesAtTheEnd) {
  Scratch s;
  std::string p = s.Path("part");
  // The first round finds no file and has to create it; the second has to keep what the first
  // wrote.
  for (const char* piece : {"first ", "second"}) {
    auto f = s.fs().Create(p, host::CreateMode::Append);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE((*f)->Write(piece).ok());
    ASSERT_FALSE((*f)->Close());
  }
  EXPECT_EQ(content(s.fs(), p), "first second");
}

TEST(FileRoundTrip, PathsLongerThanMaxPath) {
  Scratch s;
  std::string dir = s.Path("");
  // Goes past the classic Windows limit of 260 characters. Each level is made on its own because
  // Mkdir does not create missing parents.
  for (int i = 0; dir.size() < 300; ++i) {
    dir += "\\component-number-" + std::to_string(i);
    ASSERT_FALSE(s.fs().Mkdir(dir)) << dir.size();
  }
  std::string p = dir + "\\file.txt";
  writeFile(s.fs(), p, "deep");
  EXPECT_EQ(content(s.fs(), p), "deep");
  auto list = s.fs().ReadDir(dir);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(names(*list), std::vector<std::string>{"file.txt"});
  // Removing the topmost component makes RemoveAll handle the over-long paths below it too.
  EXPECT_FALSE(s.fs().RemoveAll(s.Path("component-number-0")));
  EXPECT_TRUE(base::Is(s.fs().Lstat(s.Path("component-number-0")).error(), base::ErrNotExist));
}

TEST(ExclusiveCreate, FailsOnAnExistingFileWithErrExist) {
  Scratch s;
  std::string p = s.Path("lock");
  writeFile(s.fs(), p, "held");
  auto f = s.fs().Create(p, host::CreateMode::Exclusive);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), base::ErrExist)) << f.error().message();
  EXPECT_EQ(f.error().message(), opText("open", p, f.error()));
  // The refused create must not have emptied the file on its way to the error.
  EXPECT_EQ(content(s.fs(), p), "held");
}

// Links are made in a "links" folder to targets in a "target" folder beside it.
struct LinkCase {
  // Also serves as the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  bool toDir;
  bool emptyDir;  // a delete that followed the link would succeed on the target
  // Wine reports a Unix symlink to a directory as a reparse directory, but one to a
  // file as a plain file, so nothing about file links can be shown there.
  bool wineShows;
};

// GoogleTest finds this overload by argument lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Builds one target and one link per test from the LinkCase parameter. If SetUp skips or fails an
// ASSERT, the test body does not run, so the bodies can rely on the link being there.
class Links : public testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(s.fs().Mkdir(s.Path("target")));
    ASSERT_FALSE(s.fs().Mkdir(s.Path("links")));
    if (GetParam().toDir) {
      target = s.Path("target\\dir");
      ASSERT_FALSE(s.fs().Mkdir(target));
      inside = target + "\\inside.txt";
    } else {
      // For a file link, the target and the file with the content are the same path. For a
      // directory link, inside lies below the target, and with emptyDir it is only a name that is
      // never created.
      target = inside = s.Path("target\\file.txt");
    }
    if (!GetParam().emptyDir) writeFile(s.fs(), inside, "kept");
    link = s.Path("links\\link");
    if (hosttest::UnderWine() && !GetParam().wineShows) {
      GTEST_SKIP() << "Wine shows a Unix symlink to a file as a plain file";
    }
    std::string skip = s.Symlink(target, link);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  // An empty directory has no content to compare, so its survival is read from Lstat, which also
  // shows that it is still a real directory and not a link.
  void expectTargetKept() {
    if (GetParam().emptyDir) {
      auto st = s.fs().Lstat(target);
      EXPECT_TRUE(st.ok() && st->IsDir() && !st->IsReparse()) << "the empty target directory is gone";
    } else {
      EXPECT_EQ(content(s.fs(), inside), "kept");
    }
  }
  Scratch s;
  std::string target, inside, link;
};

TEST_P(Links, LstatAndReadDirShowTheLinkStatFollowsIt) {
  // A link to a directory carries both bits, a link to a file only the reparse bit. The
  // comparisons mask out other attributes.
  uint32_t want = host::kAttrReparsePoint | (GetParam().toDir ? host::kAttrDirectory : 0);
  auto l = s.fs().Lstat(link);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->attributes & (host::kAttrReparsePoint | host::kAttrDirectory), want);
  EXPECT_FALSE(l->IsRegular());
  EXPECT_EQ(l->name, "link");

  auto st = s.fs().Stat(link);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(st->IsReparse());
  EXPECT_EQ(st->IsDir(), GetParam().toDir);
  if (!GetParam().toDir) {
    // Four is the length of "kept", so the size comes from the target and not from the link.
    // Directory sizes are not compared here.
    EXPECT_EQ(st->size, 4u);
  }

  auto list = s.fs().ReadDir(s.Path("links"));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // A listing describes the link itself, as Lstat does, so code walking a tree can tell from the
  // entry alone that it must not descend.
  EXPECT_EQ((*list)[0].attributes & (host::kAttrReparsePoint | host::kAttrDirectory), want);
}

TEST_P(Links, CreateNeverWritesThroughALink) {
  // The file link matters most here, since an open that followed it could succeed in Truncate or
  // Append mode and change the target.
  for (host::CreateMode mode :
       {host::CreateMode::Exclusive, host::CreateMode::Truncate, host::CreateMode::Append}) {
    auto file = s.fs().Create(link, mode);
    EXPECT_FALSE(file.ok());
    // Should a create wrongly succeed, this write makes the damage visible to expectTargetKept.
    if (file.ok()) (void)(*file)->Write("overwritten");
  }
  expectTargetKept();
  // The link has to survive as well: replacing it with a plain file would keep the target but
  // still be wrong.
  auto l = s.fs().Lstat(link);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->IsReparse());
}

TEST_P(Links, RemoveDeletesTheLinkNotItsTarget) {
  base::Error err = s.fs().Remove(link);
  // Comes before the Wine branch because the target must be kept whether or not the removal
  // worked, and GTEST_SKIP leaves the test.
  expectTargetKept();
  if (hosttest::UnderWine()) {
    // Wine resolves a Unix symlink before it deletes, so Windows' way of deleting a
    // link would reach the target; the binding must refuse instead.
    EXPECT_TRUE(err) << "Wine removed a Unix symlink: the binding may now delete it";
    GTEST_SKIP()
        << "Wine cannot delete a Unix symlink through the Win32 calls; checked that its target was kept";
  }
  EXPECT_FALSE(err) << err.message();
  // Lstat looks at the link's own entry. The target still exists, so this shows that the link is
  // what went away.
  EXPECT_TRUE(base::Is(s.fs().Lstat(link).error(), base::ErrNotExist));
}

// The flags are toDir, emptyDir and wineShows, in that order. The empty directory is a case of its
// own because removing a non-empty target would fail anyway and so hide a delete that followed the
// link.
INSTANTIATE_TEST_SUITE_P(Kinds, Links,
                         testing::Values(LinkCase{"ToDirectory", true, false, true},
                                         LinkCase{"ToEmptyDirectory", true, true, true},
                                         LinkCase{"ToFile", false, false, false}),
                         [](const testing::TestParamInfo<LinkCase>& i) { return i.param.name; });

TEST(RemoveAll, RemovesATreeButNotWhatALinkInsideLeadsTo) {
  Scratch s;
  std::string outside = s.Path("outside");
  ASSERT_FALSE(s.fs().Mkdir(outside));
  writeFile(s.fs(), outside + "\\precious.txt", "kept");
  std::string tree = s.Path("tree");
  ASSERT_FALSE(s.fs().Mkdir(tree));
  ASSERT_FALSE(s.fs().Mkdir(tree + "\\sub"));
  ASSERT_FALSE(s.fs().Mkdir(tree + "\\sub\\deeper"));
  writeFile(s.fs(), tree + "\\a.txt", "a");
  writeFile(s.fs(), tree + "\\sub\\deeper\\b.txt", "b");
  writeFile(s.fs(), tree + "\\sub\\ro.txt", "r");
  // Windows refuses to delete a read-only file as it stands, so RemoveAll has to get past that
  // attribute deep inside the tree.
  s.SetReadOnly(tree + "\\sub\\ro.txt");
  std::string skip = s.Symlink(outside, tree + "\\sub\\escape");
  if (!skip.empty()) GTEST_SKIP() << skip;

  base::Error err = s.fs().RemoveAll(tree);
  EXPECT_EQ(content(s.fs(), outside + "\\precious.txt"), "kept");
  if (hosttest::UnderWine()) {
    // See Links/RemoveDeletesTheLinkNotItsTarget: under Wine the link stays, and
    // with it its folder; everything else is gone.
    EXPECT_TRUE(err);
    auto left = s.fs().ReadDir(tree + "\\sub");
    ASSERT_TRUE(left.ok()) << left.error().message();
    // RemoveAll carries on after an entry it cannot delete; stopping at the link could have left
    // ro.txt or deeper behind.
    EXPECT_EQ(names(*left), std::vector<std::string>{"escape"});
    GTEST_SKIP()
        << "Wine cannot delete a Unix symlink through the Win32 calls; checked that nothing behind it "
           "was touched";
  }
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(base::Is(s.fs().Lstat(tree).error(), base::ErrNotExist));
}

TEST(RemoveAll, MissingPathIsSuccess) {
  Scratch s;
  // Unlike Remove, which reports ErrNotExist for a missing path, RemoveAll only promises that
  // nothing is left, and that holds here even when the parent is missing.
  EXPECT_FALSE(s.fs().RemoveAll(s.Path("never-made")));
  EXPECT_FALSE(s.fs().RemoveAll(s.Path("no-parent\\never-made")));
}

TEST(Remove, FilesReadOnlyFilesAndOnlyEmptyDirectories) {
  Scratch s;
  std::string ro = s.Path("ro.txt");
  writeFile(s.fs(), ro, "r");
  s.SetReadOnly(ro);
  auto st = s.fs().Lstat(ro);
  ASSERT_TRUE(st.ok());
  // Confirms that the read-only state really took hold; without it the removal below would prove
  // nothing.
  EXPECT_TRUE(st->attributes & host::kAttrReadonly);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_FALSE(s.fs().Remove(ro));
  EXPECT_TRUE(base::Is(s.fs().Lstat(ro).error(), base::ErrNotExist));

  std::string dir = s.Path("dir");
  ASSERT_FALSE(s.fs().Mkdir(dir));
  writeFile(s.fs(), dir + "\\f", "x");
  // Remove is not recursive. The refusal must leave the child untouched, and the same call
  // succeeds once the directory is empty.
  EXPECT_TRUE(s.fs().Remove(dir));
  EXPECT_EQ(content(s.fs(), dir + "\\f"), "x");
  EXPECT_FALSE(s.fs().Remove(dir + "\\f"));
  EXPECT_FALSE(s.fs().Remove(dir));
  EXPECT_TRUE(base::Is(s.fs().Lstat(dir).error(), base::ErrNotExist));
}

TEST(Rename, ReplacesAnExistingFile) {
  Scratch s;
  writeFile(s.fs(), s.Path("new.tmp"), "new");
  writeFile(s.fs(), s.Path("state.json"), "old");
  // The replacement needs no prior delete, so there is no moment in this sequence when the test
  // itself leaves state.json missing.
  ASSERT_FALSE(s.fs().Rename(s.Path("new.tmp"), s.Path("state.json")));
  EXPECT_EQ(content(s.fs(), s.Path("state.json")), "new");
  EXPECT_TRUE(base::Is(s.fs().Lstat(s.Path("new.tmp")).error(), base::ErrNotExist));
}

TEST(Rename, MovesADirectoryButNeverOntoOne) {
  Scratch s;
  ASSERT_FALSE(s.fs().Mkdir(s.Path("install")));
  writeFile(s.fs(), s.Path("install\\app.exe"), "v1");
  ASSERT_FALSE(s.fs().Rename(s.Path("install"), s.Path("install.old")));
  EXPECT_EQ(content(s.fs(), s.Path("install.old\\app.exe")), "v1");

  // An empty directory as the target: POSIX rename(2) alone would replace it.
  ASSERT_FALSE(s.fs().Mkdir(s.Path("install")));
  EXPECT_TRUE(s.fs().Rename(s.Path("install.old"), s.Path("install")));
  writeFile(s.fs(), s.Path("f.txt"), "f");
  // A file must not replace a directory either. The checks that follow show that both refused
  // renames left their sources and the target in place.
  EXPECT_TRUE(s.fs().Rename(s.Path("f.txt"), s.Path("install")));
  EXPECT_EQ(content(s.fs(), s.Path("install.old\\app.exe")), "v1");
  EXPECT_EQ(content(s.fs(), s.Path("f.txt")), "f");
  auto st = s.fs().Lstat(s.Path("install"));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsDir());
}

TEST(ReadDir, SortedByNameInByteOrderWithTheirAttributes) {
  Scratch s;
  // Each file holds its own name, so its size is the length of that name: 5 for C.txt.
  for (const char* n : {"b.txt", "a0", "C.txt", "a"}) writeFile(s.fs(), s.Path(n), n);
  ASSERT_FALSE(s.fs().Mkdir(s.Path("B")));
  auto list = s.fs().ReadDir(s.Path(""));
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Capitals come before small letters in byte order, and "a" before "a0" because it is a prefix.
  // Ignoring case would give a, a0, B, b.txt, C.txt.
  EXPECT_EQ(names(*list), (std::vector<std::string>{"B", "C.txt", "a", "a0", "b.txt"}));
  ASSERT_EQ(list->size(), 5u);
  EXPECT_TRUE((*list)[0].IsDir());
  // Directories report size 0, whatever number the underlying system keeps for them.
  EXPECT_EQ((*list)[0].size, 0u);
  EXPECT_TRUE((*list)[1].IsRegular());
  EXPECT_EQ((*list)[1].size, 5u);
}

TEST(FsErrors, OpPathTextAndNotExist) {
  Scratch s;
  host::FileSystem& fs = s.fs();
  std::string missing = s.Path("missing");
  std::string below = s.Path("missing\\child");
  struct Case {
    const char* op;
    std::string path;
    base::Error err;
  };
  // The calls run while the array is being filled, and each must fail. Create and ReadDir both
  // report the operation "open", and the paths below "missing" fail because their parent does not
  // exist.
  Case cases[] = {
      {"lstat", missing, fs.Lstat(missing).error()},
      {"stat", missing, fs.Stat(missing).error()},
      {"open", missing, fs.Open(missing).error()},
      {"open", below, fs.Create(below, host::CreateMode::Truncate).error()},
      {"mkdir", below, fs.Mkdir(below)},
      {"remove", missing, fs.Remove(missing)},
      {"open", missing, fs.ReadDir(missing).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    ASSERT_TRUE(c.err);
    EXPECT_TRUE(base::Is(c.err, base::ErrNotExist)) << c.err.message();
    // Callers can read the operation and the path from the error as fields, without taking its
    // text apart.
    auto pe = base::As<base::PathError>(c.err);
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->Op, c.op);
    EXPECT_EQ(pe->Path, c.path);
    EXPECT_EQ(c.err.message(), opText(c.op, c.path, c.err));
  }

  base::Error ren = fs.Rename(missing, s.Path("to"));
  EXPECT_TRUE(base::Is(ren, base::ErrNotExist)) << ren.message();
  // A rename error names both paths, so opText, which takes one, cannot build this text.
  EXPECT_EQ(ren.message(), "rename " + missing + " " + s.Path("to") + ": " +
                               base::FromSysCode(base::SysCode(ren)).message());

  // Has to come after the table and the rename, which rely on this path not existing. The first
  // Mkdir succeeds so that the second can meet an existing directory.
  ASSERT_FALSE(fs.Mkdir(missing));
  base::Error again = fs.Mkdir(missing);
  EXPECT_TRUE(base::Is(again, base::ErrExist)) << again.message();
  EXPECT_EQ(again.message(), opText("mkdir", missing, again));
}

TEST(MapWindowsPath, DrivesRootedPathsAndRefusals) {
  struct Case {
    std::string_view root, path, want;
  };
  // The drive letter becomes an upper-case folder under the root, so "c:/a/b" gives /srv/m/C/a/b,
  // and a trailing separator is dropped. Paths without a drive ignore the root: "\tmp\x" gives
  // /tmp/x, and a relative path stays relative.
  const Case mapped[] = {
      {"/srv/m", "C:\\a\\b", "/srv/m/C/a/b"},
      {"/srv/m/", "c:/a/b", "/srv/m/C/a/b"},
      {"/srv/m", "d:\\Program Files\\Kestrova\\", "/srv/m/D/Program Files/Kestrova"},
      {"/srv/m", "C:\\", "/srv/m/C"},
      {"/srv/m", "C:\\a\\..\\..\\..\\etc", "/srv/m/C/etc"},  // Windows stops ".." at the drive root
      {"/", "C:\\x", "/C/x"},
      {"/srv/m", "\\tmp\\x", "/tmp/x"},
      {"/srv/m", "/tmp/x", "/tmp/x"},
      {"/srv/m", "rel\\x", "rel/x"},
  };
  for (const Case& c : mapped) {
    auto got = host::MapWindowsPath(c.root, c.path);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // Network shares, the "\\?\" and "\\.\" prefixes, and drive-relative paths. "C:x" depends on the
  // current directory of drive C, so it has no fixed place under the root.
  for (std::string_view p :
       {"\\\\host\\share\\x", "//host/share/x", "\\\\?\\C:\\x", "\\\\.\\pipe\\p", "C:x", "C:"}) {
    auto got = host::MapWindowsPath("/srv/m", p);
    EXPECT_FALSE(got.ok()) << p;
    if (!got.ok()) {
      EXPECT_EQ(got.error(), host::ErrUnsupportedPath) << p;
    }
  }
}

// The file system of a Scratch with one planned failure of WriteFileAtomic's steps; it
// records the temporary file's name.
class FailingStepFS : public host::FileSystem {
 public:
  // Holds fs by reference, so the wrapped file system must outlive this object. An empty step
  // matches no check below and every call passes through.
  FailingStepFS(host::FileSystem& fs, std::string step) : fs_(fs), step_(std::move(step)) {}
  // One error per instance, which lets the test compare the result of WriteFileAtomic with exactly
  // this failure.
  const base::Error planned = base::New("planned failure");
  std::string created;

  base::Result<host::FileInfo> Lstat(const std::string& p) override { return fs_.Lstat(p); }
  base::Result<host::FileInfo> Stat(const std::string& p) override { return fs_.Stat(p); }
  base::Error Mkdir(const std::string& p) override { return fs_.Mkdir(p); }
  base::Error Remove(const std::string& p) override { return fs_.Remove(p); }
  base::Error RemoveAll(const std::string& p) override { return fs_.RemoveAll(p); }
  base::Error Rename(const std::string& from, const std::string& to) override {
    // The planned failure leaves the finished temporary file in place, so the caller's clean-up
    // has something to remove.
    return step_ == "rename" ? planned : fs_.Rename(from, to);
  }
  base::Result<std::unique_ptr<host::File>> Create(const std::string& p, host::CreateMode m) override {
    // Recorded before the planned failure, so the name can be checked even when no file is made.
    created = p;
    if (step_ == "create") return planned;
    auto f = fs_.Create(p, m);
    if (!f) return f.error();
    // The wrapper lets write, sync and close fail later on. It keeps a reference to this object,
    // so the file must not outlive the file system.
    return std::unique_ptr<host::File>(std::make_unique<file>(std::move(*f), *this));
  }
  base::Result<std::unique_ptr<host::File>> Open(const std::string& p) override { return fs_.Open(p); }
  base::Result<std::vector<host::FileInfo>> ReadDir(const std::string& p) override { return fs_.ReadDir(p); }

 private:
  class file : public host::File {
   public:
    file(std::unique_ptr<host::File> f, FailingStepFS& fs) : f_(std::move(f)), fs_(fs) {}
    base::Result<size_t> Read(char* b, size_t n) override { return f_->Read(b, n); }
    base::Result<size_t> Write(std::string_view d) override {
      if (fs_.step_ == "write") return fs_.planned;
      return f_->Write(d);
    }
    base::Error Sync() override { return fs_.step_ == "sync" ? fs_.planned : f_->Sync(); }
    base::Error Close() override {
      // The real file is closed even when a failure is planned. A handle left open could keep
      // Windows from deleting the temporary file and would spoil the clean-up check.
      base::Error err = f_->Close();
      return fs_.step_ == "close" ? fs_.planned : err;
    }

   private:
    std::unique_ptr<host::File> f_;
    FailingStepFS& fs_;
  };
  host::FileSystem& fs_;
  std::string step_;
};

// The file is replaced whole or not at all, and no temporary file stays behind.
TEST(WriteFileAtomic, ReplacesWholeOrLeavesTheOldFile) {
  // The empty step is the successful run. The others follow the order of the work, so each failure
  // happens with a little more already done.
  for (std::string step : {"", "create", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step.empty() ? "no failure" : step);
    // A new folder for each step keeps leftovers of one failure out of the next count. It is
    // declared before fs, which refers to it, and so is destroyed after it.
    Scratch s;
    writeFile(s.fs(), s.Path("state.json"), "old");
    FailingStepFS fs(s.fs(), step);
    base::Error err = host::WriteFileAtomic(fs, s.Path("state.json"), s.Path(".state-*.tmp"), "new");
    if (step.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err, fs.planned);
    }
    EXPECT_EQ(content(s.fs(), s.Path("state.json")), step.empty() ? "new" : "old");
    auto names = s.fs().ReadDir(s.Path(""));
    ASSERT_TRUE(names.ok());
    // A single entry shows that the temporary file is gone, both after success, when it was
    // renamed, and after each failure, when it had to be deleted.
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(names->front().name, "state.json");
    // The temporary file sits beside the target, its "*" a random hexadecimal number.
    const std::string prefix = s.Path(".state-");
    ASSERT_EQ(fs.created.rfind(prefix, 0), 0u) << fs.created;
    std::string rand = fs.created.substr(prefix.size());
    // Guards the subtraction below: with fewer than four characters it would wrap and substr would
    // throw.
    ASSERT_GT(rand.size(), 4u);
    EXPECT_EQ(rand.substr(rand.size() - 4), ".tmp");
    rand.resize(rand.size() - 4);
    // Sixteen hexadecimal digits stand for 64 bits, so leading zeros have to be kept for the
    // length to hold.
    EXPECT_EQ(rand.size(), 16u);
    EXPECT_EQ(rand.find_first_not_of("0123456789abcdef"), std::string::npos) << rand;
  }
}

}  // namespace
