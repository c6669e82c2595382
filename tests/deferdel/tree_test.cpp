// Tree scheduling: what may be queued (the admin-only chain, reparse points, unsafe
// names, the cap), in which order, and what refuses the whole call.
#include "deferdel/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/fmt.h"
#include "base/winpath.h"

namespace {

const std::string kDir = "C:\\Program Files\\Kestrova";

// A directory tree in memory: listings by directory path, the writable directories,
// and everything queued and listed, in order.
struct FakeTree {
  // Keyed by the full path in the exact text used for the lookup; nothing is folded or cleaned.
  std::map<std::string, std::vector<deferdel::Entry>> dirs;
  std::set<std::string> writable;
  // Failures per path. Each one wins over the normal answer for the same path, so a directory may
  // have a listing and still fail to list.
  std::map<std::string, base::Error> writableErr, listErr, scheduleErr;
  std::vector<std::string> listed, queued;
  std::vector<std::string> lines;

  // A directory with no listing of its own that holds listed directories (the parent
  // of a root) lists them as plain directories; those named in links as links. Such
  // listings go to parentsListed, not listed.
  std::set<std::string> links;
  std::vector<std::string> parentsListed;

  // Looks for a planned failure first, then for a listing of its own, and last builds one from the
  // known children. The closure holds this, so the FakeTree has to outlive it.
  deferdel::ReadDirFunc readDir() {
    return [this](const std::string& d) -> base::Result<std::vector<deferdel::Entry>> {
      if (auto it = listErr.find(d); it != listErr.end()) {
        // Failed listings are recorded as well: listed means "was asked for", not "was read".
        listed.push_back(d);
        return it->second;
      }
      auto it = dirs.find(d);
      if (it != dirs.end()) {
        listed.push_back(d);
        return it->second;
      }
      std::vector<deferdel::Entry> children;
      // The set removes duplicates between the three sources. Keys of listErr belong in it because
      // a root that cannot be listed still has to show up in its parent; otherwise the call would
      // be refused as "not in the listing" before that failure is reached.
      std::set<std::string> known(links);
      for (const auto& [k, _] : dirs) known.insert(k);
      for (const auto& [k, _] : listErr) known.insert(k);
      for (const auto& k : known) {
        // With only dirs["C:\Program Files\Kestrova"] set, listing C:\Program Files gives one
        // entry, Kestrova, as a plain directory. Only direct children match, not deeper
        // descendants.
        if (base::winpath::Dir(k) == d)
          children.push_back({base::winpath::Base(k), true, links.count(k) > 0});
      }
      if (children.empty()) return base::New("no such directory in the fake: " + d);
      parentsListed.push_back(d);
      return children;
    };
  }
  deferdel::UserWritableFunc userWritable() {
    return [this](const std::string& p) -> base::Result<bool> {
      if (auto it = writableErr.find(p); it != writableErr.end()) return it->second;
      // A path not named in the set counts as admin-only, so tests list just the exceptions.
      return writable.count(p) > 0;
    };
  }
  deferdel::ScheduleFunc schedule() {
    return [this](const std::string& p) {
      // A path that fails is not added to queued, which therefore holds successes only.
      if (auto it = scheduleErr.find(p); it != scheduleErr.end()) return it->second;
      queued.push_back(p);
      return base::Error::success();
    };
  }
  base::LogFunc log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  // The install dir is fixed to kDir and only the root varies; a test that needs another install
  // dir calls ScheduleTree itself.
  base::Result<deferdel::ScheduleReport> run(const std::string& root, int max = deferdel::kMaxScheduled) {
    return deferdel::ScheduleTree(kDir, root, readDir(), userWritable(), schedule(), max, log());
  }
};

// In these three helpers the first flag means directory and the second reparse point. link sets
// both, as a junction does.
deferdel::Entry file(std::string n) { return {std::move(n), false, false}; }
deferdel::Entry dir(std::string n) { return {std::move(n), true, false}; }
deferdel::Entry link(std::string n) { return {std::move(n), true, true}; }

std::string in(const std::string& rel) { return kDir + "\\" + rel; }

// Win32 path handling drops a trailing dot or space, so "a." would end up naming "a", a different
// entry. Separators, colons and wildcards would likewise change what the path refers to. Dots in
// front, inner spaces and non-ASCII letters are harmless.
TEST(SafeName, RefusesNamesWindowsWouldReadDifferently) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"a.dll", true}, {"..a", true},   {".hidden", true}, {"a b", true}, {"ü.txt", true},
      {"", false},     {".", false},    {"..", false},     {"a.", false}, {"a ", false},
      {"a|b", false},  {"a\\b", false}, {"a/b", false},    {"c:", false}, {"a*", false},
      {"a?", false},   {"a\"b", false}, {"<a", false},     {"a>", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name with the NUL is built with an explicit length of 3; from the bare literal it would
    // be cut to "a", which is a safe name.
    EXPECT_EQ(deferdel::safeName(c.name), c.safe);
  }
}

// Slashes and backslashes are equal and case is ignored, but not by full Unicode rules: those
// lower the Kelvin sign U+212A to a plain k, which would make a different folder look like
// Kestrova. The directory is not inside itself.
TEST(Within, StrictlyBelowIgnoringCase) {
  struct Case {
    std::string dir, path;
    bool in;
  } cases[] = {
      {kDir, in("uninstall.exe"), true},
      {kDir, "c:/program files/KESTROVA/app/Kestrova.exe", true},
      {kDir, kDir, false},
      {kDir, "C:\\Program Files\\Kestrova.old\\uninstall.exe", false},
      {kDir, "D:\\Program Files\\Kestrova\\u.exe", false},
      {kDir, "C:\\Program Files", false},
      {"C:\\", "C:\\a", false},  // a drive root is never the directory
      {kDir, "\\\\srv\\share\\u.exe", false},
      {kDir, "C:\\Program Files\\\u212Aestrova\\u.exe", false},  // Kelvin sign
      {"C:\\Files\\Kestrova", "C:\\F\u0130les\\Kestrova\\u.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " | " + c.path);
    EXPECT_EQ(deferdel::within(c.dir, c.path), c.in);
  }
}

TEST(RemoveNode, ExactTextOnly) {
  // Dereferences the parse result unchecked, so pass only well-formed absolute paths.
  auto p = [](const std::string& s) { return *deferdel::parsePath(s); };
  // The same path stands first and last, and both copies must go. The upper-case A stays although
  // Windows would treat it as the same entry, and so does the child a\b; the survivors keep their
  // order.
  std::vector<deferdel::Node> nodes{{p(in("a")), 1}, {p(in("A")), 1}, {p(in("a\\b")), 2}, {p(in("a")), 1}};
  auto out = deferdel::removeNode(nodes, in("a"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].path.String(), in("A"));
  EXPECT_EQ(out[1].path.String(), in("a\\b"));
}

TEST(ScheduleTree, RefusalsQueueNothing) {
  struct Case {
    std::string name;
    std::string installDir, root;
    int max;
    std::set<std::string> writable;
    bool errOnRoot;
    bool dropReadDir;
    std::string err;
  } cases[] = {
      {"drive root", "C:\\", kDir, 10, {}, false, false, "deferdel: install dir \"C:\\\" is a drive root"},
      {"outside the tree",
       kDir,
       "C:\\Program Files\\Kestrova.netfx",
       10,
       {},
       false,
       false,
       "deferdel: \"C:\\Program Files\\Kestrova.netfx\" is not inside the install tree of \"C:\\Program "
       "Files\\Kestrova\""},
      {"no cap",
       kDir,
       kDir,
       0,
       {},
       false,
       false,
       "deferdel: Max must be > 0 (an unset cap is not 'unlimited')"},
      {"no listing",
       kDir,
       kDir,
       10,
       {},
       false,
       true,
       "deferdel: ReadDir, UserWritable and Schedule are required"},
      {"writable root",
       kDir,
       kDir,
       10,
       {kDir},
       false,
       false,
       "deferdel: \"C:\\Program Files\\Kestrova\" is writable by a standard user"},
      {"writable parent",
       kDir,
       in("sub"),
       10,
       {kDir},
       false,
       false,
       "deferdel: \"C:\\Program Files\\Kestrova\" is writable by a standard user"},
      {"parent of a one-segment root is the drive root",
       "C:\\Kestrova",
       "C:\\Kestrova.staging",
       10,
       {"C:\\"},
       false,
       false,
       "deferdel: \"C:\\\" is writable by a standard user"},
      {"unprovable root",
       kDir,
       kDir,
       10,
       {},
       true,
       false,
       "deferdel: cannot prove C:\\Program Files\\Kestrova is admin-only: owner unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same three trees, so the refusal comes only from the values that
    // case sets.
    FakeTree t;
    t.dirs[kDir] = {file("a.dll")};
    t.dirs[in("sub")] = {file("b.dll")};
    t.dirs["C:\\Kestrova.staging"] = {file("c.dll")};
    // The parent matters as much as the root, since whoever can write there can swap the root for
    // another directory. For C:\Kestrova.staging that parent is the drive root itself.
    t.writable = c.writable;
    if (c.errOnRoot) t.writableErr[kDir] = base::New("owner unreadable");
    auto r = deferdel::ScheduleTree(c.installDir, c.root, c.dropReadDir ? nullptr : t.readDir(),
                                    t.userWritable(), t.schedule(), c.max, t.log());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(t.queued.empty());
    // No root was opened before the refusal. A lookup in a parent would not show here, because
    // listings made up from children go to parentsListed.
    EXPECT_TRUE(t.listed.empty());
  }
}

TEST(ScheduleTree, ARootThatIsALinkOrMissingQueuesNothing) {
  struct Case {
    std::string name;
    bool rootIsLink, rootIsFile, parentUnlistable;
    std::string err;
  } cases[] = {
      {"a junction in place of the root", true, false, false,
       "deferdel: \"C:\\Program Files\\Kestrova.old\" is a reparse point: nothing is queued through it"},
      {"a file in place of the root", false, true, false,
       "deferdel: \"C:\\Program Files\\Kestrova.old\" is not a directory"},
      {"no root", false, false, false,
       "deferdel: \"C:\\Program Files\\Kestrova.old\" is not in the listing of C:\\Program Files"},
      {"the parent cannot be listed", false, false, true,
       "deferdel: cannot tell whether C:\\Program Files\\Kestrova.old is a reparse point: denied"},
  };
  const std::string old = kDir + ".old";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree t;
    // Keeps the parent's listing from being empty. In the "no root" case C:\Program Files
    // therefore lists Kestrova but not Kestrova.old, which gives the "not in the listing" error
    // instead of a failed listing.
    t.dirs[kDir] = {file("a.dll")};
    if (c.rootIsLink) {
      t.links.insert(old);  // the link's target lists as a tree of its own
      t.dirs[old + "\\x"] = {file("victim.dll")};
    }
    // Needs a listing written out by hand, because the made-up ones contain directories and links
    // only.
    if (c.rootIsFile) t.dirs["C:\\Program Files"] = {file("Kestrova.old"), dir("Kestrova")};
    if (c.parentUnlistable) t.listErr["C:\\Program Files"] = base::New("denied");
    auto r = t.run(old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(t.queued.empty());
  }
}

TEST(ScheduleTree, FilesFirstThenDirectoriesDeepestFirstRootLast) {
  FakeTree t;
  t.dirs[kDir] = {file("a.dll"), dir("sub1"), dir("sub2"), file("b.dll")};
  t.dirs[in("sub1")] = {dir("deep"), file("c.dll")};
  t.dirs[in("sub2")] = {file("d.dll"), file("D.DLL")};  // the same entry for Windows: once
  t.dirs[in("sub1\\deep")] = {file("e.dll")};
  auto r = t.run(kDir);
  ASSERT_TRUE(r) << r.error().message();
  // The walk goes level by level, so sub2\d.dll comes before the deeper sub1\deep\e.dll.
  // Directories follow once all files are in, deepest first, so that each is empty when its turn
  // comes; sub1 and sub2, at equal depth, keep the order they were found in.
  std::vector<std::string> want = {
      in("a.dll"),
      in("b.dll"),
      in("sub1\\c.dll"),
      in("sub2\\d.dll"),
      in("sub1\\deep\\e.dll"),
      in("sub1\\deep"),
      in("sub1"),
      in("sub2"),
      kDir,
  };
  EXPECT_EQ(t.queued, want);
  EXPECT_EQ(r->Files, 5);
  EXPECT_EQ(r->Dirs, 4);
  EXPECT_EQ(r->FilesFound, 5);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_FALSE(r->Truncated);
  EXPECT_TRUE(r->Skipped.empty());
  EXPECT_TRUE(t.lines.empty());
}

TEST(ScheduleTree, AFiveThousandFileTreeQueuesTheCap) {
  FakeTree t;
  auto& root = t.dirs[kDir];
  for (int i = 0; i < 5000; ++i) root.push_back(file(base::Sprintf("f%04d.bin", i)));
  auto r = t.run(kDir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Truncated);
  // The root has a place of its own within the cap of 3000, which leaves 2999 for files: f0000 to
  // f2998. Without that place a full queue would leave out the root.
  EXPECT_EQ(r->Files, 2999);
  EXPECT_EQ(r->FilesFound, 2999);
  EXPECT_EQ(r->Dirs, 1);
  ASSERT_EQ(t.queued.size(), 3000u);
  EXPECT_EQ(t.queued[2998], in("f2998.bin"));
  EXPECT_EQ(t.queued.back(), kDir);
}

TEST(ScheduleTree, TheCapEndsTheWalkAtOnce) {
  FakeTree t;
  t.dirs[kDir] = {dir("a"), dir("b"), file("x")};
  t.dirs[in("a")] = {file("1")};
  // The root takes one of the three places, a and b the other two, and x is the first entry too
  // many. The walk stops there, before a is opened, so the file 1 is never seen.
  auto r = t.run(kDir, 3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(t.listed, std::vector<std::string>{kDir}) << "nothing is listed after the cap";
  EXPECT_EQ(t.queued, (std::vector<std::string>{in("a"), in("b"), kDir}));
}

TEST(ScheduleTree, WhatIsLeftAloneAndWhy) {
  FakeTree t;
  t.dirs[kDir] = {link("windows"), dir("userdata"), dir("locked"),  dir("flaky"),
                  file("trail."),  file("a|b"),     file("ok.dll"), dir("app")};
  t.dirs[in("app")] = {file("Kestrova.exe")};
  t.dirs[in("userdata")] = {file("planted.dll")};
  t.dirs[in("locked")] = {file("x")};
  t.writable = {in("userdata")};
  t.writableErr[in("flaky")] = base::New("no owner");
  // Overrides the listing set above, so Kestrova.exe is never found and the files found stay at
  // one.
  t.listErr[in("app")] = base::New("access denied");
  t.scheduleErr[in("ok.dll")] = base::New("queue full");
  t.listErr[in("locked")] = base::New("sharing violation");

  auto r = t.run(kDir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReparsePoints, std::vector<std::string>{in("windows")});
  // The first four are rejected while the root's entries are read. locked and app pass that stage
  // and fail only when the walk reaches them, so they come last although locked stands before
  // flaky in the listing.
  EXPECT_EQ(r->Skipped, (std::vector<std::string>{in("userdata"), in("flaky"), in("trail."), in("a|b"),
                                                  in("locked"), in("app")}));
  // Only the root and the listable admin-only directories are ever listed; a link
  // (here to C:\Windows) never is.
  EXPECT_EQ(t.listed, (std::vector<std::string>{kDir, in("locked"), in("app")}));
  EXPECT_EQ(t.queued, std::vector<std::string>{kDir}) << "unlisted directories are not queued either";
  EXPECT_EQ(r->Files, 0);
  // ok.dll was found but could not be scheduled, so it counts as found and failed and not among
  // the queued files.
  EXPECT_EQ(r->FilesFound, 1);
  EXPECT_EQ(r->Failed, 1);
  EXPECT_EQ(r->Dirs, 1);
  // The unsafe names trail. and a|b produce no line; only the Skipped list shows them. The failure
  // of ok.dll is last because scheduling starts after the walk has ended.
  std::vector<std::string> want = {
      "[deferdel] C:\\Program Files\\Kestrova\\windows is a reparse point: not followed, not scheduled",
      "[deferdel] C:\\Program Files\\Kestrova\\userdata is not provably admin-only (writable=true "
      "err=<nil>): "
      "not expanded",
      "[deferdel] C:\\Program Files\\Kestrova\\flaky is not provably admin-only (writable=false err=no "
      "owner): "
      "not expanded",
      "[deferdel] cannot list C:\\Program Files\\Kestrova\\locked: sharing violation",
      "[deferdel] cannot list C:\\Program Files\\Kestrova\\app: access denied",
      "[deferdel] reboot-delete of C:\\Program Files\\Kestrova\\ok.dll failed: queue full",
  };
  EXPECT_EQ(t.lines, want);
}

TEST(ScheduleTree, ARootThatCannotBeListedIsNotQueued) {
  FakeTree t;
  t.listErr[kDir] = base::New("denied");
  auto r = t.run(kDir);
  // Not an error of the call: the root passed all checks and only its listing failed. A caller has
  // to look at Skipped to learn that nothing was queued.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(t.queued.empty());
  EXPECT_EQ(r->Skipped, std::vector<std::string>{kDir});
}

TEST(ScheduleTree, AStaleSiblingTreeIsItsOwnRoot) {
  FakeTree t;
  const std::string staging = "C:\\Program Files\\Kestrova.staging.3";
  t.dirs[staging] = {file("a")};
  // Only the staging tree exists in the fake. The install dir serves for the name check and need
  // not be there, so leftovers can be queued after it is gone.
  auto r = t.run(staging);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t.queued, (std::vector<std::string>{staging + "\\a", staging}));
}

}  // namespace
