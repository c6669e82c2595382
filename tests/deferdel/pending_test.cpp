// The install-tree test and the purge of the pending list: which names and entries
// are ours, that everything else keeps its exact text and order, that an unchanged
// list is never rewritten, and which failures stop an install.
#include "deferdel/pending.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/winpath.h"

namespace {

// The same directory runs through the tests in layers: parsing and name rules first, then Owns,
// then FilterPending on whole lists, and last Purge and PurgeForSetup, which add reading, writing
// and logging. Names beside it that differ only by a suffix are the hard cases, since some belong
// to the install and some do not.
const std::string kDir = "C:\\Program Files\\Kestrova";

TEST(ParsePath, DrivePathsOnly) {
  struct Case {
    std::string in;
    std::string want;  // "" when not a drive path
  } cases[] = {
      {"C:\\Program Files\\Kestrova", "C:\\Program Files\\Kestrova"},
      {"c:/Program Files//./Kestrova/", "C:\\Program Files\\Kestrova"},
      {"C:\\Program Files\\Other\\..\\Kestrova\\x", "C:\\Program Files\\Kestrova\\x"},
      {"C:\\..\\..\\a", "C:\\a"},  // ".." never climbs above the root
      {"d:\\", "D:\\"},
      {"C:\\ a \\b.", "C:\\ a \\b."},  // segments are kept as given
      {"C:", ""},
      {"C:x\\y", ""},
      {"1:\\x", ""},
      {"\\\\server\\share\\x", ""},
      {"\\\\?\\C:\\x", ""},
      {"\\??\\C:\\x", ""},
      {"Program Files\\Kestrova", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = deferdel::parsePath(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->String(), c.want);
    }
  }
}

// The root test applies to the resolved path, so C:\a\.. is refused just like C:\, although the
// message quotes the directory as it was given. A root must not pass, because every path on the
// drive would then lie inside the install tree.
TEST(ValidInstallDir, RefusesRootsAndWhatIsNotADrivePath) {
  struct Case {
    std::string dir;
    std::string err;  // "" for success
  } cases[] = {
      {kDir, ""},
      {"C:\\", "deferdel: install dir \"C:\\\" is a drive root"},
      {"C:\\a\\..", "deferdel: install dir \"C:\\a\\..\" is a drive root"},
      {"Kestrova", "deferdel: install dir \"Kestrova\" is not an absolute drive path"},
      {"\\\\srv\\share\\Kestrova",
       "deferdel: install dir \"\\\\srv\\share\\Kestrova\" is not an absolute drive path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    base::Error err = deferdel::ValidInstallDir(c.dir);
    // An Error that tests false means success, and the table writes that as an empty string.
    EXPECT_EQ(err ? err.message() : "", c.err);
  }
}

// Besides the bare name, four forms are owned: .old, .failed or .staging; one of these with a dot
// and digits; .staging- with at least one character after it; and a dot with digits alone. Only
// one number is allowed, so .old.12 is owned and .old.1.2 is not. A suffix must match to its end,
// which keeps .oldx and .3a out.
TEST(OwnedName, EveryOwnedAndNotOwnedSuffix) {
  struct Case {
    std::string name;
    bool owned;
  } cases[] = {
      {"kestrova", true},
      {"kestrova.old", true},
      {"kestrova.failed", true},
      {"kestrova.staging", true},
      {"kestrova.old.12", true},
      {"kestrova.failed.0", true},
      {"kestrova.staging.2", true},
      {"kestrova.staging-new", true},
      {"kestrova.staging-.", true},  // anything after the dash
      {"kestrova.3", true},
      {"kestrova.123", true},
      {"kestrova.", false},
      {"kestrova.old.", false},
      {"kestrova.staging.", false},
      {"kestrova.old.x", false},
      {"kestrova.staging.2x", false},
      {"kestrova.old.1.2", false},
      {"kestrova.staging-", false},
      {"kestrova.old-1", false},  // the numbered parking names are not ours to clear
      {"kestrova.netfx", false},
      {"kestrova.apply.lock", false},
      {"kestrova.logs", false},
      {"kestrova.3a", false},
      {"kestrova.oldx", false},
      {"kestrova2", false},
      {"kestrova-old", false},
      {"kestrov", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deferdel::ownedName("kestrova", c.name), c.owned);
  }
}

TEST(Owns, InstallTreeAcrossCaseDotsAndDrives) {
  struct Case {
    std::string installDir;
    std::string path;
    bool owned;
  } cases[] = {
      {kDir, "C:\\PROGRAM FILES\\kestrova\\bin\\a.dll", true},
      {kDir, "C:\\Program Files\\Kestrova", true},
      {kDir, "c:/program files/kestrova.staging-abc/x", true},
      {kDir, "C:\\Program Files\\Kestrova.old.12", true},
      {kDir, "C:\\Program Files\\Other\\..\\Kestrova\\x", true},
      {kDir, "C:\\Program Files\\Kestrova.netfx\\ndp48.log", false},
      {kDir, "C:\\Program Files\\Kestrova.old.", false},
      {kDir, "C:\\Program Files\\Kestrova.apply.lock", false},
      {kDir, "D:\\Program Files\\Kestrova", false},
      {kDir, "C:\\Program Files (x86)\\Kestrova", false},
      {kDir, "C:\\Program Files", false},
      {kDir, "C:\\Kestrova", false},
      {kDir, "\\\\srv\\c$\\Program Files\\Kestrova", false},
      {"C:\\Prögram\\Kestrova", "c:\\PRÖGRAM\\KESTROVA.OLD\\x", true},  // not only ASCII folds
      // Look-alikes that Unicode lower-casing folds but the file system keeps apart.
      {kDir, "C:\\Program Files\\\u212Aestrova\\a.dll", false},
      {kDir, "C:\\Program Files\\\u212Aestrova.old", false},
      {"C:\\Files\\Kestrova", "C:\\F\u0130les\\Kestrova\\a.dll", false},
      {"C:\\", "C:\\Kestrova", false},
      {"Kestrova", "Kestrova\\x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installDir + " | " + c.path);
    EXPECT_EQ(deferdel::Owns(c.installDir, c.path), c.owned);
  }
}

TEST(PendingPath, MarksAndPrefixesInTheirOrder) {
  struct Case {
    std::string entry;
    std::string path;
  } cases[] = {
      {"\\??\\C:\\x", "C:\\x"},
      {"!\\??\\C:\\x", "C:\\x"},
      {"*12\\??\\C:\\x", "C:\\x"},
      {"!*3\\\\?\\C:\\x", "C:\\x"},
      {"*\\??\\C:\\x", "C:\\x"},  // "*" without digits
      {"C:\\x", "C:\\x"},
      {"", ""},
      {"!!\\??\\C:\\x", "!\\??\\C:\\x"},       // one "!" only
      {"*1!\\??\\C:\\x", "!\\??\\C:\\x"},      // "!" only before "*"
      {"\\??\\\\??\\C:\\x", "\\??\\C:\\x"},    // one prefix only
      {"\\??\\\\\\?\\C:\\x", "\\\\?\\C:\\x"},  // "\??\" wins over "\\?\"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(deferdel::pendingPath(c.entry), c.path);
  }
}

// The list is read in pairs of source and target, where an empty target means delete. A pair must
// go or stay as a whole: dropping one string would shift all later ones and turn sources into
// targets.
TEST(FilterPending, DropsWholeOperationsAndKeepsTheRestExactly) {
  std::vector<std::string> in = {
      "\\??\\C:\\PROGRAM FILES\\kestrova\\bin\\a.dll",
      "",  // ours: deleted at start
      "\\??\\C:\\Temp\\foreign  .tmp",
      "",  // foreign, odd spacing kept
      "\\??\\C:\\Temp\\new.dll",
      "!\\??\\C:\\Program Files\\Kestrova.staging",  // a move into the tree
      "*2\\??\\C:\\Program Files\\Kestrova.netfx\\ndp48.log",
      "",  // beside the tree, not in it
      "\\??\\C:\\Program Files\\Kestrova.old.12",
      "\\??\\C:\\Temp\\moved",  // a move out of a rotated slot goes
      "\\??\\C:\\Program Files\\Kestrova.old.",
      "",
      "\\??\\D:\\Program Files\\Kestrova",
      "",
      "\\??\\C:\\Program Files\\Other\\..\\Kestrova\\x",  // unpaired tail, ours
  };
  deferdel::Filtered f = deferdel::FilterPending(in, kDir);
  EXPECT_FALSE(f.err);
  // The count is of operations, not strings: the delete of a.dll, the move into .staging, the move
  // out of .old.12 and the unpaired tail. Together they are 7 of the 15 strings, which leaves the
  // 8 below.
  EXPECT_EQ(f.removed, 4);
  std::vector<std::string> want = {
      "\\??\\C:\\Temp\\foreign  .tmp",
      "",
      "*2\\??\\C:\\Program Files\\Kestrova.netfx\\ndp48.log",
      "",
      "\\??\\C:\\Program Files\\Kestrova.old.",
      "",
      "\\??\\D:\\Program Files\\Kestrova",
      "",
  };
  EXPECT_EQ(f.kept, want);

  // A rotated slot is deleted at the restart only through its queued deletes: they stay.
  const std::vector<std::string> slots = {
      "\\??\\C:\\Program Files\\Kestrova.staging.3\\x.dll",
      "",
      "\\??\\c:\\program files\\KESTROVA.OLD.12",
      "",
      "\\??\\C:\\Program Files\\Kestrova.failed.1",
      "",
      "\\??\\C:\\Program Files\\Kestrova.staging",
      "",
      "\\??\\C:\\Program Files\\Kestrova.3",
      "",
  };
  // The owned name alone does not decide here. A delete of a numbered .staging, .old or .failed
  // slot, or of a file inside one, is kept, although the move out of .old.12 above was dropped.
  f = deferdel::FilterPending(slots, kDir);
  EXPECT_EQ(f.removed, 2) << "the staging directory itself and Kestrova.3 are not rotated slots";
  // The first three deletes, six strings, remain.
  EXPECT_EQ(f.kept, std::vector<std::string>(slots.begin(), slots.begin() + 6));
  // A second pass over the kept list finds nothing more: a second purge writes nothing.
  EXPECT_EQ(deferdel::FilterPending(f.kept, kDir).removed, 0);

  // A foreign unpaired tail stays.
  f = deferdel::FilterPending({"\\??\\C:\\Temp\\a", "", "\\??\\C:\\Temp\\b"}, kDir);
  // Three strings are one delete and a source without a target; the odd one is passed on alone,
  // with no empty target added.
  EXPECT_EQ(f.removed, 0);
  EXPECT_EQ(f.kept, (std::vector<std::string>{"\\??\\C:\\Temp\\a", "", "\\??\\C:\\Temp\\b"}));

  // An invalid install dir changes nothing.
  f = deferdel::FilterPending(in, "C:\\");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.message(), "deferdel: install dir \"C:\\\" is a drive root");
  EXPECT_EQ(f.removed, 0);
  // The full input comes back beside the error, so the result never looks like a list that was
  // emptied.
  EXPECT_EQ(f.kept, in);
}

// A machine where C: is Volume{c0ffee} and \Device\HarddiskVolume2, PROG~FBU is the
// short name of Program Files, and only C:\, Program Files and Other exist.
deferdel::ResolverOps fakeMachine() {
  // Each lookup returns no value for what this machine does not know, and that is how the tests
  // produce aliases that cannot be resolved.
  deferdel::ResolverOps ops;
  ops.volumeDrive = [](const std::string& v) -> std::optional<std::string> {
    if (base::winpath::EqualFoldASCII(v, "Volume{c0ffee}")) return "C:";
    return std::nullopt;
  };
  ops.deviceDrive = [](const std::string& d) -> std::optional<std::string> {
    if (base::winpath::EqualFoldASCII(d, "\\Device\\HarddiskVolume2")) return "C:";
    return std::nullopt;
  };
  // Answers for a whole path, and only for one that exists, under its short or its long spelling.
  // The install directory is not among them, so its name has to be taken from the text.
  ops.longName = [](const std::string& p) -> std::optional<std::string> {
    std::string u = base::winpath::ToLowerASCII(p);
    if (u == "c:\\") return "C:\\";
    if (u == "c:\\prog~fbu" || u == "c:\\program files") return "C:\\Program Files";
    if (u == "c:\\prog~fbu\\other" || u == "c:\\program files\\other") return "C:\\Program Files\\Other";
    return std::nullopt;
  };
  return ops;
}

// The volume or device part becomes a drive first, then the longest existing part gets its long
// name and the rest stays as written. So volume{c0ffee}\PROG~FBU followed by a missing folder
// becomes C:\Program Files and that folder. No value means the path might name anything: an
// unknown volume or device, or a missing segment that looks like a short name, such as KESTRO~1.
TEST(ResolvePendingPath, AliasesToTheDrivePathTheyName) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\PROG~FBU\\Kestrova\\a.dll", "C:\\Program Files\\Kestrova\\a.dll"},
      {"Volume{c0ffee}\\Program Files\\Kestrova\\b.dll", "C:\\Program Files\\Kestrova\\b.dll"},
      {"volume{c0ffee}\\PROG~FBU\\Kestrova.old", "C:\\Program Files\\Kestrova.old"},
      {"GLOBALROOT\\Device\\HarddiskVolume2\\Program Files\\Kestrova\\c", "C:\\Program Files\\Kestrova\\c"},
      {"C:\\PROG~FBU\\Other\\d.dll", "C:\\Program Files\\Other\\d.dll"},
      {"C:\\Temp\\e.tmp", "C:\\Temp\\e.tmp"},  // nothing of it exists: as written
      {"Volume{bad}\\Program Files\\Kestrova\\x", std::nullopt},
      {"GLOBALROOT\\Device\\HarddiskVolume9\\Program Files\\Kestrova", std::nullopt},
      {"C:\\Program Files\\KESTRO~1\\x", std::nullopt},  // a short name of nothing that exists
      {"UNC\\srv\\share\\x", "UNC\\srv\\share\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(deferdel::resolvePendingPath(c.in, fakeMachine()), c.want);
  }
}

TEST(FilterPending, AliasesOfTheTreeGoAndUnresolvableOnesAreKeptAndNamed) {
  std::vector<std::string> in = {
      "\\??\\C:\\PROG~FBU\\Kestrova\\a.dll",
      "",
      "\\??\\Volume{c0ffee}\\Program Files\\Kestrova\\b.dll",
      "",
      "\\??\\GLOBALROOT\\Device\\HarddiskVolume2\\Program Files\\Kestrova.old\\c",
      "",
      "\\??\\C:\\PROG~FBU\\Other\\d.dll",
      "",
      "\\??\\Volume{bad}\\Program Files\\Kestrova\\e.dll",
      "",
      "\\??\\C:\\Program Files\\KESTRO~1\\f.dll",
      "",
  };
  deferdel::Filtered f = deferdel::FilterPending(in, kDir, deferdel::MakeResolver(fakeMachine()));
  // The first three deletes resolve into the tree. The fourth resolves to the Other folder and
  // stays, with its alias text as it was and not the resolved path.
  EXPECT_EQ(f.removed, 3);
  EXPECT_EQ(f.kept, (std::vector<std::string>{"\\??\\C:\\PROG~FBU\\Other\\d.dll", "",
                                              "\\??\\Volume{bad}\\Program Files\\Kestrova\\e.dll", "",
                                              "\\??\\C:\\Program Files\\KESTRO~1\\f.dll", ""}));
  EXPECT_EQ(f.unresolved, (std::vector<std::string>{"Volume{bad}\\Program Files\\Kestrova\\e.dll",
                                                    "C:\\Program Files\\KESTRO~1\\f.dll"}));
  // Without a resolver only the text decides.
  EXPECT_EQ(deferdel::FilterPending(in, kDir, nullptr).removed, 0);

  std::vector<std::string> lines;
  std::vector<std::string> list = in;
  // Reader and writer share one list, so Purge works on it as it would on the stored value.
  auto n = deferdel::Purge([&]() -> base::Result<std::vector<std::string>> { return list; },
                           [&](const std::vector<std::string>& l) {
                             list = l;
                             return base::Error::success();
                           },
                           kDir, deferdel::MakeResolver(fakeMachine()),
                           [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  // Purge logs only the aliases it had to keep; the line with the number of cleared entries comes
  // from PurgeForSetup.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[deferdel] pending reboot-delete of Volume{bad}\\Program Files\\Kestrova\\e.dll names an "
                "alias that cannot be resolved: kept",
                "[deferdel] pending reboot-delete of C:\\Program Files\\KESTRO~1\\f.dll names an alias "
                "that cannot be resolved: kept"}));
}

// A list in memory behind the reader and writer seams.
struct FakeList {
  FakeList(std::vector<std::string> l, base::Error r = {}, base::Error w = {})
      : list(std::move(l)), readErr(std::move(r)), writeErr(std::move(w)) {}
  std::vector<std::string> list;
  base::Error readErr, writeErr;
  int reads = 0, writes = 0;
  // The reader and writer hold a pointer to this object, so it must stay in place and outlive
  // them.
  deferdel::PendingReader reader() {
    return [this]() -> base::Result<std::vector<std::string>> {
      ++reads;
      if (readErr) return readErr;
      return list;
    };
  }
  deferdel::PendingWriter writer() {
    return [this](const std::vector<std::string>& l) {
      // Attempts are counted before the error is returned, and a failed write leaves the list as
      // it was.
      ++writes;
      if (writeErr) return writeErr;
      list = l;
      return base::Error::success();
    };
  }
};

TEST(Purge, WritesOnlyWhenSomethingOfOursWasRemoved) {
  // One delete and one move, neither touching the tree.
  FakeList foreign{{"\\??\\C:\\Temp\\a", "", "\\??\\C:\\Temp\\b", "\\??\\C:\\Temp\\c"}};
  auto n = deferdel::Purge(foreign.reader(), foreign.writer(), kDir);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(foreign.writes, 0) << "a list with nothing of ours must not be rewritten";

  FakeList ours{{"\\??\\C:\\Program Files\\Kestrova\\a", "", "\\??\\C:\\Program Files\\Kestrova", ""}};
  n = deferdel::Purge(ours.reader(), ours.writer(), kDir);
  ASSERT_TRUE(n) << n.error().message();
  // Two deletes in four strings count as 2, and one write carries the whole new list.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ours.writes, 1);
  EXPECT_TRUE(ours.list.empty()) << "an empty list is what makes the value disappear";
}

TEST(Purge, Failures) {
  base::Error boom = base::New("access denied");

  FakeList bad{{}};
  auto n = deferdel::Purge(bad.reader(), bad.writer(), "Kestrova");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "deferdel: install dir \"Kestrova\" is not an absolute drive path");
  // The directory is checked before the list is touched, so a wrong one costs no read.
  EXPECT_EQ(bad.reads, 0);

  FakeList unreadable{{}, boom};
  n = deferdel::Purge(unreadable.reader(), unreadable.writer(), kDir);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "deferdel: read pending deletes: access denied");
  // A read failure has its own type, so a caller can tell it from a failed rewrite without
  // comparing text. The cause stays reachable both through the Err field and through Is.
  auto re = base::As<deferdel::ReadError>(n.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->Err, boom);
  EXPECT_TRUE(base::Is(n.error(), boom));

  FakeList readonly{
      {"\\??\\C:\\Program Files\\Kestrova\\a", "", "\\??\\C:\\Program Files\\Kestrova.1", ""}, {}, boom};
  n = deferdel::Purge(readonly.reader(), readonly.writer(), kDir);
  ASSERT_FALSE(n);
  // The number says how many operations would have been removed; none were, because the write
  // failed.
  EXPECT_EQ(n.error().message(), "deferdel: rewrite pending deletes (2 of ours): access denied");
  EXPECT_TRUE(base::Is(n.error(), boom));
  EXPECT_FALSE(base::As<deferdel::ReadError>(n.error()));
}

// A list that cannot be read ends in a log line and success, so the install goes on. A failed
// rewrite is returned instead, because entries known to be of the install are then still queued.
TEST(PurgeForSetup, AnUnreadableListIsLoggedAndOnlyAFailedRewriteStops) {
  struct Case {
    std::string name;
    FakeList list;
    bool fails;
    std::vector<std::string> lines;
  } cases[] = {
      {"unreadable",
       {{}, base::New("boom")},
       false,
       {"[deferdel] cannot read the pending reboot-deletes, continuing: deferdel: read pending deletes: "
        "boom"}},
      {"nothing of ours", {{"\\??\\C:\\Temp\\a", ""}}, false, {}},
      {"two of ours",
       {{"\\??\\C:\\Program Files\\Kestrova\\a", "", "\\??\\C:\\Program Files\\Kestrova.staging", ""}},
       false,
       {"[deferdel] cleared 2 pending reboot-delete(s) of the previous install"}},
      {"rewrite fails", {{"\\??\\C:\\Program Files\\Kestrova\\a", ""}, {}, base::New("denied")}, true, {}},
  };
  // Not const, because reader() and writer() change the counters and the list of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    base::Error err = deferdel::PurgeForSetup(c.list.reader(), c.list.writer(), kDir,
                                              [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(bool(err), c.fails) << err.message();
    if (c.fails) {
      EXPECT_EQ(err.message(), "deferdel: rewrite pending deletes (1 of ours): denied");
    }
    // A failed rewrite adds no line; the returned error alone reports it. The call below runs on
    // the list the first call left behind: the cleared one is empty by now and succeeds with
    // nothing to do, while the one that cannot be written still holds its entry and fails again.
    EXPECT_EQ(lines, c.lines);
    // Without a log the outcome is the same.
    EXPECT_EQ(bool(deferdel::PurgeForSetup(c.list.reader(), c.list.writer(), kDir, nullptr)), c.fails);
  }
}

}  // namespace
