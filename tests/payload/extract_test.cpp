// Extract end to end on a real directory: header and limit refusals before any file
// access, the destination rules, entry refusals with their rollback, and the effects.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/fmt.h"
#include "base/syserr.h"
#include "payload/internal.h"
#include "payload/payload.h"
#include "payload/testutil.h"

namespace payload {
namespace {

using namespace payloadtest;
using Names = std::vector<std::string>;

// A file system that fails the test on any call: the checks that must come before any
// file access run against it.
class UntouchableFs : public host::FileSystem {
 public:
  // Templated on the return type because the overrides hand back either a bare Error or a Result,
  // and the error made here converts to both. ADD_FAILURE records the failure without leaving the
  // function, so the caller still gets an error to stop on.
  template <class T>
  T touched(const char* op) {
    ADD_FAILURE() << "file system touched: " << op;
    return base::New("touched");
  }
  base::Result<host::FileInfo> Lstat(const std::string&) override {
    return touched<base::Result<host::FileInfo>>("Lstat");
  }
  base::Result<host::FileInfo> Stat(const std::string&) override {
    return touched<base::Result<host::FileInfo>>("Stat");
  }
  base::Error Mkdir(const std::string&) override { return touched<base::Error>("Mkdir"); }
  base::Error Remove(const std::string&) override { return touched<base::Error>("Remove"); }
  base::Error RemoveAll(const std::string&) override { return touched<base::Error>("RemoveAll"); }
  base::Error Rename(const std::string&, const std::string&) override {
    return touched<base::Error>("Rename");
  }
  base::Result<std::unique_ptr<host::File>> Create(const std::string&, host::CreateMode) override {
    return touched<base::Result<std::unique_ptr<host::File>>>("Create");
  }
  base::Result<std::unique_ptr<host::File>> Open(const std::string&) override {
    return touched<base::Result<std::unique_ptr<host::File>>>("Open");
  }
  base::Result<std::vector<host::FileInfo>> ReadDir(const std::string&) override {
    return touched<base::Result<std::vector<host::FileInfo>>>("ReadDir");
  }
};

// The real file system with chosen operations failing.
class FaultyFs : public host::FileSystem {
 public:
  explicit FaultyFs(host::FileSystem& inner) : in(inner) {}
  // Held by reference: the wrapped file system must outlive this object, and this object must
  // outlive the files it creates, since FaultyFile refers back to it.
  host::FileSystem& in;
  // An unset hook injects nothing, and a set hook that returns an empty Error lets the real
  // outcome through, so a lambda can single out one path. closeFault differs: once set, its result
  // replaces the real one.
  std::function<base::Error(const std::string&)> mkdirFault, removeFault;
  std::function<base::Error()> writeFault, closeFault;

  class FaultyFile : public host::File {
   public:
    FaultyFile(std::unique_ptr<host::File> f, FaultyFs& fs) : f_(std::move(f)), fs_(fs) {}
    base::Result<size_t> Write(std::string_view d) override {
      // The hooks are read at call time, and a fault returns before the real write, so no byte of
      // that call reaches the disk.
      if (fs_.writeFault) {
        if (base::Error e = fs_.writeFault()) return e;
      }
      return f_->Write(d);
    }
    base::Result<size_t> Read(char* b, size_t n) override { return f_->Read(b, n); }
    base::Error Sync() override { return f_->Sync(); }
    base::Error Close() override {
      // The real file is closed before any fault is reported; otherwise its handle would stay open
      // and Windows could refuse the removal that the rollback attempts.
      base::Error e = f_->Close();
      if (fs_.closeFault) return fs_.closeFault();
      return e;
    }

   private:
    std::unique_ptr<host::File> f_;
    FaultyFs& fs_;
  };

  base::Result<host::FileInfo> Lstat(const std::string& p) override { return in.Lstat(p); }
  base::Result<host::FileInfo> Stat(const std::string& p) override { return in.Stat(p); }
  base::Error Mkdir(const std::string& p) override {
    // The fault comes before the real call, so a refused directory is not created, unlike Remove
    // below, which acts first.
    if (mkdirFault) {
      if (base::Error e = mkdirFault(p)) return e;
    }
    return in.Mkdir(p);
  }
  // The removal happens; the fault only changes what is reported.
  base::Error Remove(const std::string& p) override {
    base::Error e = in.Remove(p);
    if (removeFault) {
      if (base::Error f = removeFault(p)) return f;
    }
    return e;
  }
  base::Error RemoveAll(const std::string& p) override { return in.RemoveAll(p); }
  base::Error Rename(const std::string& a, const std::string& b) override { return in.Rename(a, b); }
  base::Result<std::unique_ptr<host::File>> Create(const std::string& p, host::CreateMode m) override {
    // A created file is wrapped so that the write and close hooks apply to it; Open returns the
    // real file unwrapped.
    auto f = in.Create(p, m);
    if (!f) return f.error();
    return std::unique_ptr<host::File>(std::make_unique<FaultyFile>(std::move(*f), *this));
  }
  base::Result<std::unique_ptr<host::File>> Open(const std::string& p) override { return in.Open(p); }
  base::Result<std::vector<host::FileInfo>> ReadDir(const std::string& p) override { return in.ReadDir(p); }
};

std::string withByte(std::string s, size_t at, char c) {
  s[at] = c;
  return s;
}

TEST(Extract, RefusesHeaderLimitsAndFrameBeforeTouchingFiles) {
  const std::string bad = "payload: bad container format: ";
  const std::string lim = "payload: limit exceeded: ";
  const std::string good = Container({File("a", "x")});
  // The zstd frame without the 24-byte container header, so that a case can put a deliberately
  // wrong header in front of the same frame.
  const std::string frame = good.substr(24);
  // Each of the four Limits spoils one field and leaves the rest at the defaults, and the expected
  // text prints the whole set.
  Limits zeroTotal = DefaultLimits;
  zeroTotal.MaxTotal = 0;
  Limits smallWindow = DefaultLimits;
  smallWindow.MaxWindow = 1023;
  Limits noEntries = DefaultLimits;
  noEntries.MaxEntries = 0;
  Limits noEntry = DefaultLimits;
  noEntry.MaxEntry = -1;
  struct Case {
    std::string name, data;
    Limits limits;
    base::Error sentinel;
    std::string want;
  };
  // The leftover counts include the frame's own checksum: a stray newline gives 4 + 1 = 5 bytes, a
  // second 30-byte frame 4 + 30 = 34. The count and total rows sit one above their limits (4097
  // over 4096, 536870913 over 536870912), and 2^40 is printed as 1099511627776.
  const Case cases[] = {
      {"zero total", good, zeroTotal, ErrLimitExceeded,
       lim + "unusable limits {MaxTotal:0 MaxEntry:268435456 MaxEntries:4096 MaxWindow:33554432}"},
      {"window", good, smallWindow, ErrLimitExceeded,
       lim + "unusable limits {MaxTotal:536870912 MaxEntry:268435456 MaxEntries:4096 MaxWindow:1023}"},
      {"entries", good, noEntries, ErrLimitExceeded,
       lim + "unusable limits {MaxTotal:536870912 MaxEntry:268435456 MaxEntries:0 MaxWindow:33554432}"},
      {"entry", good, noEntry, ErrLimitExceeded,
       lim + "unusable limits {MaxTotal:536870912 MaxEntry:-1 MaxEntries:4096 MaxWindow:33554432}"},
      {"23 bytes", good.substr(0, 23), DefaultLimits, ErrBadContainer,
       bad + "23 bytes, shorter than the 24-byte header"},
      {"magic", withByte(good, 7, '2'), DefaultLimits, ErrBadContainer,
       bad + "magic \"KEPAYLD2\", want \"KEPAYLD1\""},
      {"binary magic", withByte(good, 0, '\0'), DefaultLimits, ErrBadContainer,
       bad + "magic \"\\x00EPAYLD1\", want \"KEPAYLD1\""},
      {"version", Header(1, 1, 2) + frame, DefaultLimits, ErrBadContainer, bad + "version 2, want 1"},
      {"count", Header(4097, 1) + frame, DefaultLimits, ErrLimitExceeded, lim + "4097 entries, above 4096"},
      {"total", Header(1, 536870913) + frame, DefaultLimits, ErrLimitExceeded,
       lim + "total 536870913 bytes, above 536870912"},
      {"second frame", good + frame, DefaultLimits, ErrBadContainer,
       bad + "34 bytes after the last zstd block, want the 4-byte checksum only"},
      {"trailing byte", good + "\n", DefaultLimits, ErrBadContainer,
       bad + "5 bytes after the last zstd block, want the 4-byte checksum only"},
      {"no checksum", Header(1, 1) + RawFrame(Stream({File("a", "x")}), {.checksum = false}), DefaultLimits,
       ErrBadContainer, bad + "not a zstd data frame with a content checksum"},
      {"declared 2^40 bytes",
       Header(1, 1) + RawFrame(Stream({File("a", "x")}), {.declaredSize = int64_t{1} << 40}), DefaultLimits,
       ErrLimitExceeded,
       lim + "the zstd frame declares 1099511627776 bytes of content, above the window limit of 33554432"},
  };
  UntouchableFs fs;
  for (const Case& c : cases) {
    base::Error err = Extract(fs, c.data, "C:\\never", c.limits);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, c.sentinel)) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(Extract, WritesEveryEntry) {
  Sandbox sb;
  std::string big(200000, '\0');
  // i * 7 alone repeats every 256 bytes, as 256 * 7 is a multiple of 256. The i / 251 term breaks
  // that: offset 0 holds 0 and offset 256 holds 1792 + 1, which is 1 in a byte. A piece written a
  // few hundred bytes off therefore does not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // No entry names engines or engines/openvpn, and a/b.txt comes before a, so parent directories
  // have to be made from the file paths.
  std::string data = Container({
      File("a/b.txt", "hello"),
      Dir("a"),  // after its child: no second directory, no error
      Dir("empty"),
      File("engines/openvpn/openvpn.exe", big),
      File("Kestrova Helper.exe", ""),
      File("\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5/\xc3\xa9t\xc3\xa9.txt", "unicode"),
  });
  base::Error err = Extract(sb.fs(), data, sb.path("out"), DefaultLimits);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sb.list("out"),
            (Names{"Kestrova Helper.exe", "a/", "a/b.txt", "empty/", "engines/", "engines/openvpn/",
                   "engines/openvpn/openvpn.exe", "данные/", "данные/été.txt"}));
  EXPECT_EQ(sb.read("out/a/b.txt"), "hello");
  EXPECT_EQ(sb.read("out/engines/openvpn/openvpn.exe"), big);
  EXPECT_EQ(sb.read("out/Kestrova Helper.exe"), "");
  EXPECT_EQ(sb.read("out/данные/été.txt"), "unicode");
}

TEST(Extract, DestinationCases) {
  Sandbox sb;
  // No entries and a total of 0: an existing empty directory stays empty.
  sb.mkdir("empty");
  EXPECT_FALSE(Extract(sb.fs(), Container({}), sb.path("empty"), DefaultLimits));
  EXPECT_EQ(sb.list("empty"), Names{});
  // Missing destination and missing parent: both created.
  ASSERT_FALSE(Extract(sb.fs(), Container({File("f", "1")}), sb.path("new/deeper"), DefaultLimits));
  EXPECT_EQ(sb.read("new/deeper/f"), "1");

  sb.mkdir("busy");
  sb.write("busy/.hidden", "");
  // Even a dot file makes the destination count as occupied; the message names what was found and
  // the directory keeps its content.
  base::Error err = Extract(sb.fs(), Container({File("f", "1")}), sb.path("busy"), DefaultLimits);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDestNotEmpty));
  EXPECT_EQ(err.message(), "payload: destination is not empty: " + sb.path("busy") + " holds \".hidden\"");
  EXPECT_EQ(sb.list("busy"), Names{".hidden"});

  sb.write("file", "x");
  // A plain file in the destination's place fails under the same "not empty" heading, and the file
  // survives.
  err = Extract(sb.fs(), Container({File("f", "1")}), sb.path("file"), DefaultLimits);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "payload: destination is not empty: " + sb.path("file") + " is not a plain directory");
  EXPECT_EQ(sb.read("file"), "x");
}

struct EntryCase {
  std::string name;
  std::string data;
  Limits limits;
  base::Error sentinel;
  std::string want;
};

// Many rows begin with a valid entry such as ok/1 and break on the second, so that the rollback
// has something of its own to undo. want is compared as a whole, so it also pins the entry number
// or the name that gets the blame.
std::vector<EntryCase> entryCases() {
  const std::string bad = "payload: bad container format: ";
  const std::string lim = "payload: limit exceeded: ";
  const std::string ref = "payload: refused entry path: ";
  auto raw = [](uint32_t count, uint64_t total, const std::string& stream, FrameOpts o = {}) {
    return Header(count, total) + RawFrame(stream, o);
  };
  Entry unknownKind = File("k", "");
  unknownKind.kind = 2;
  // Its row declares a total of 6, which is 1 byte for ok/1 plus these 5, so the sizes add up and
  // the directory's own size is what is wrong.
  Entry sizedDir = Dir("d");
  sizedDir.size = 5;
  sizedDir.data = "12345";
  // Declares 10 bytes but carries 4; with ok/1 the header total is 1 + 10 = 11, so the stream runs
  // out while the sums still agree.
  Entry shortFile = File("f", "1234");
  shortFile.size = 10;
  Limits tenBytes = DefaultLimits;
  tenBytes.MaxEntry = 10;
  // Two one-byte files, placed under headers that claim 1, 2 or 3 entries: 1 leaves data over, 3
  // runs out of stream, and 2 is right, leaving the checksum or window as the cause.
  std::string two = Stream({File("ok/1", "a"), File("ok/2", "b")});
  // Hand-made entry starts: one byte, then the name length with the low byte first, so \x01\x04 is
  // 1 + 4 * 256 = 1025, one above the limit of 1024. The explicit length 3 is needed because a C
  // string would end at the first NUL.
  std::string nameLen0 = std::string("\0\0\0", 3);
  std::string nameLen1025 = std::string("\0\x01\x04", 3) + std::string(1025, 'n');
  // The two total rows lie on either side of the header: 3 + 3 = 6 passes a declared 5 at ok/2,
  // while 499 + 500 = 999 falls one short of 1000, which shows after the last entry.
  return {
      {"unknown kind", raw(2, 1, Stream({File("ok/1", "a"), unknownKind})), DefaultLimits, ErrBadContainer,
       bad + "entry 2 has unknown kind 2"},
      {"empty name", raw(2, 1, Stream({File("ok/1", "a")}) + nameLen0), DefaultLimits, ErrBadContainer,
       bad + "entry 2 has a 0-byte name, want 1..1024"},
      {"long name", raw(2, 1, Stream({File("ok/1", "a")}) + nameLen1025), DefaultLimits, ErrBadContainer,
       bad + "entry 2 has a 1025-byte name, want 1..1024"},
      {"traversal", Container({File("ok/1", "a"), File("../evil", "x")}), DefaultLimits, ErrRefusedEntryPath,
       ref + "\"../evil\" has an empty, '.' or '..' component"},
      {"device", Container({File("ok/1", "a"), File("x/con.txt", "x")}), DefaultLimits, ErrRefusedEntryPath,
       ref + "\"x/con.txt\" has the reserved device name \"con.txt\""},
      {"case twin", Container({File("App/x", "a"), File("app/y", "b")}), DefaultLimits, ErrRefusedEntryPath,
       ref + "\"app\" differs only in case from \"App\""},
      {"below a file", Container({File("ok/a", "a"), File("ok/a/b", "b")}), DefaultLimits,
       ErrRefusedEntryPath, ref + "\"ok/a/b\" is below the file entry \"ok/a\""},
      {"twice", Container({Dir("ok"), Dir("ok")}), DefaultLimits, ErrRefusedEntryPath,
       ref + "\"ok\" appears twice"},
      {"sized directory", raw(2, 6, Stream({File("ok/1", "a"), sizedDir})), DefaultLimits, ErrBadContainer,
       bad + "directory entry \"d\" declares 5 bytes"},
      {"entry limit", Container({File("ok/1", "a"), File("big", std::string(11, 'b'))}), tenBytes,
       ErrLimitExceeded, lim + "\"big\" declares 11 bytes, above 10"},
      {"running total", raw(2, 5, Stream({File("ok/1", "abc"), File("ok/2", "def")})), DefaultLimits,
       ErrLimitExceeded, lim + "\"ok/2\" takes the sum of sizes above the header's 5"},
      {"total not reached",
       raw(2, 1000, Stream({File("ok/1", std::string(499, 'a')), File("ok/2", std::string(500, 'b'))})),
       DefaultLimits, ErrBadContainer, bad + "entries hold 999 bytes, the header declares 1000"},
      {"data after the last entry", raw(1, 1, two), DefaultLimits, ErrBadContainer,
       bad + "data after the last of 1 entries"},
      {"missing entry", raw(3, 2, two), DefaultLimits, ErrBadContainer,
       bad + "entry 3 of 3: the stream ends early"},
      {"cut inside a name", raw(3, 2, two + std::string("\0\x05\0ab", 5)), DefaultLimits, ErrBadContainer,
       bad + "entry 3 of 3: the stream ends early"},
      {"cut inside data", raw(2, 11, Stream({File("ok/1", "a"), shortFile})), DefaultLimits, ErrBadContainer,
       bad + "\"f\": the stream ends after 4 of 10 bytes"},
      {"checksum", Header(2, 2) + RawFrame(two, {.corruptChecksum = true}), DefaultLimits, ErrBadContainer,
       bad + "end of stream: Restored data doesn't match checksum"},
      {"window above the limit", Header(2, 2) + RawFrame(two, {.windowDescriptor = 0x80}), DefaultLimits,
       ErrLimitExceeded, lim + "entry 1 of 2: Frame requires too much memory for decoding"},
  };
}

TEST(Extract, RefusedEntriesLeaveTheDestinationAsItWas) {
  for (const EntryCase& c : entryCases()) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each row, so a leftover of one cannot spoil the next.
    Sandbox sb;
    // A destination that did not exist (with a missing parent) is removed again ...
    base::Error err = Extract(sb.fs(), c.data, sb.path("missing/dest"), c.limits);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, c.sentinel));
    EXPECT_EQ(err.message(), c.want);
    // Listing the sandbox root also proves that the created parent "missing" is gone, not just
    // dest.
    EXPECT_EQ(sb.list(), Names{});
    // ... and an empty one that existed is kept, empty.
    sb.mkdir("kept");
    err = Extract(sb.fs(), c.data, sb.path("kept"), c.limits);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(sb.list(), Names{"kept/"});
  }
}

TEST(Extract, FileSystemFailures) {
  // One sandbox serves all the steps below, which works because each failed extraction must leave
  // it empty. A hook stays set until it is replaced or reset to nullptr.
  Sandbox sb;
  FaultyFs fs(sb.fs());
  const std::string data = Container({File("d/f", "abc"), File("g", "x")});
  const base::Error boom = base::New("boom");
  const base::Error stuck = base::New("stuck");

  // A destination level that cannot be created: the levels made so far are removed.
  fs.mkdirFault = [&](const std::string& p) { return p == sb.path("a/b") ? boom : base::Error(); };
  // Level a is really created and just a/b is refused, so the empty listing afterwards shows that
  // a was removed again.
  base::Error err = Extract(fs, data, sb.path("a/b"), DefaultLimits);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDestNotEmpty));
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_EQ(err.message(), "payload: destination is not empty: boom");
  EXPECT_EQ(sb.list(), Names{});

  // An entry directory that cannot be created.
  fs.mkdirFault = [&](const std::string& p) { return p == sb.path("out/d") ? boom : base::Error(); };
  err = Extract(fs, data, sb.path("out"), DefaultLimits);
  EXPECT_EQ(err.message(), "payload: destination is not empty: create directory \"d\": boom");
  EXPECT_EQ(sb.list(), Names{});
  fs.mkdirFault = nullptr;

  // A refused write and a failed close: the file is blamed and removed.
  fs.writeFault = [&] { return boom; };
  err = Extract(fs, data, sb.path("out"), DefaultLimits);
  EXPECT_EQ(err.message(), "payload: destination is not empty: write \"d/f\": boom");
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_EQ(sb.list(), Names{});
  // The writing runs behind the decoding: a refused write is still the error, not what
  // the decoder found later in the stream, and nothing stays behind.
  const std::string badSum =
      Header(2, 4) + RawFrame(Stream({File("d/f", "abc"), File("g", "x")}), {.corruptChecksum = true});
  err = Extract(fs, badSum, sb.path("out"), DefaultLimits);
  EXPECT_EQ(err.message(), "payload: destination is not empty: write \"d/f\": boom");
  EXPECT_EQ(sb.list(), Names{});
  fs.writeFault = nullptr;
  fs.closeFault = [&] { return boom; };
  // The data has been written and the real file closed before the error appears, so the rollback
  // has to remove a file that already holds its bytes.
  err = Extract(fs, data, sb.path("out"), DefaultLimits);
  EXPECT_EQ(err.message(), "payload: destination is not empty: close \"d/f\": boom");
  EXPECT_EQ(sb.list(), Names{});
  fs.closeFault = nullptr;

  // Removals that fail during the rollback are reported, all of them, with the original
  // error; the rollback goes on past them.
  const std::string corrupt =
      Header(2, 4) + RawFrame(Stream({File("d/f", "abc"), File("g", "x")}), {.corruptChecksum = true});
  const base::Error stuck2 = base::New("stuck too");
  // FaultyFs::Remove deletes first and reports afterwards, so the listing is empty at the end
  // although both removals claim to have failed.
  fs.removeFault = [&](const std::string& p) {
    return p == sb.path("out/d/f") ? stuck : p == sb.path("out/g") ? stuck2 : base::Error();
  };
  err = Extract(fs, corrupt, sb.path("out"), DefaultLimits);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrBadContainer));
  EXPECT_TRUE(base::Is(err, stuck));
  EXPECT_TRUE(base::Is(err, stuck2));
  // The rollback goes backwards: out/g was written after out/d/f and is removed first, which puts
  // "stuck too" ahead of "stuck".
  EXPECT_EQ(err.message(),
            "payload: bad container format: end of stream: Restored data doesn't match checksum\n"
            "payload: cleanup after a failed extract: stuck too\nstuck");
  EXPECT_EQ(sb.list(), Names{});
}

TEST(Extract, HandsBackTheContainerAsItGoes) {
  // A caller holding the container in a file mapping drops what has been read: the
  // frame walk's pages before anything is written, then the decoder's.
  Sandbox sb;
  FaultyFs fs(sb.fs());
  std::string big(17 << 20, '\0');
  // Marks the start of each 4096-byte page with the low byte of its number: offset 8192 holds 2,
  // and offset 1 MiB, page 256, holds 0 again. The rest stays zero.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  const std::string data = Container({File("big.bin", big)});
  bool touched = false;
  // out does not exist yet, so its creation is the first change on disk and separates the two
  // passes: ranges reported before it go to walk, later ones to decode. The hook returns no error,
  // so the directory is made.
  fs.mkdirFault = [&](const std::string&) {
    touched = true;
    return base::Error();
  };
  std::vector<std::pair<size_t, size_t>> walk, decode;
  base::Error err = Extract(fs, data, sb.path("out"), DefaultLimits,
                            [&](size_t b, size_t e) { (touched ? decode : walk).emplace_back(b, e); });
  ASSERT_FALSE(err) << err.message();
  base::Result<host::FileInfo> out = sb.fs().Lstat(sb.path("out/big.bin"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size, big.size());
  // The decoder's ring wraps many times under a file this size: every byte arrives.
  EXPECT_TRUE(sb.read("out/big.bin") == big);
  for (const auto* ranges : {&walk, &decode}) {
    ASSERT_GE(ranges->size(), 2u);
    // Each pass has to start right behind the container header and hand back adjacent, non-empty
    // ranges: at carries the end of one to the start of the next, so a gap or an overlap fails.
    size_t at = kHeaderSize;
    for (const auto& [b, e] : *ranges) {
      EXPECT_EQ(b, at);
      EXPECT_LT(b, e);
      EXPECT_LE(e, data.size());
      at = e;
    }
    // Only the last stretch, less than one step, stays for the end of the stream.
    EXPECT_GT(at + kReleaseStep + 131072, data.size());
  }
}

// The writer thread's work is contained: a file whose write throws fails the
// extraction like a failed write, and the process goes on.
TEST(WriteBehind, AWriteThatThrowsIsTheExtractionsErrorNotFatal) {
  class ThrowingFile : public host::File {
   public:
    base::Result<size_t> Write(std::string_view) override { throw std::runtime_error("driver broke"); }
    base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    base::Error Sync() override { return base::Error::success(); }
    base::Error Close() override { return base::Error::success(); }
  };
  WriteBehind w(4);
  auto e = std::make_shared<OpenEntry>();
  e->file = std::make_unique<ThrowingFile>();
  e->name = "app/a.txt";
  const std::string data = "bytes";
  // Neither call gives a result to check here; the failure is collected by Drain().
  w.Write(e, data);
  w.Close(e);
  base::Error err = w.Drain();
  ASSERT_TRUE(err);
  // Unlike a refused write, which reads write "d/f", a thrown one is reported without the entry's
  // name but with the exception's text.
  EXPECT_EQ(err.message(),
            "payload: destination is not empty: extraction writer: unexpected exception: driver broke");
  EXPECT_TRUE(base::Is(err, ErrDestNotEmpty));
  // Drain() hands out the error without clearing the failed state.
  EXPECT_TRUE(w.Failed());
}

}  // namespace
}  // namespace payload
