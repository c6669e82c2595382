// The steps of an extraction, exposed to the package's tests and to the packing tool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "host/fs.h"
#include "payload/payload.h"

namespace payload {

// The decoder's ring: at least n bytes, released by freeing the owner. Its pages are
// all touched within the first window of output, so where the system can back it with
// large pages it does: one fault per 2 MiB instead of one per 4 KiB.
struct RingFree {
  void operator()(char* p) const;
};
using Ring = std::unique_ptr<char[], RingFree>;
Ring allocRing(size_t n);

// How much of the container passes between reports to a ReleaseFunc.
inline constexpr size_t kReleaseStep = 8u << 20;

// Walks the zstd frame's block headers without decompressing: exactly one data frame
// with a content checksum and nothing after it. A frame header that declares more
// content than maxWindow is refused as a limit (the decoder could only refuse it at the
// end of the stream). release hears of the bytes walked past, as offsets from the
// frame plus base. Given readAt, the block headers are read through it (at the same
// offsets) and the compressed bytes themselves are not touched past the frame header.
base::Error oneFrame(std::string_view compressed, const ReleaseFunc& release = {}, size_t base = 0,
                     uint64_t maxWindow = UINT64_MAX, const ReadAtFunc& readAt = {});

// What a read from the decoder can fail with besides the decoder's own errors.
extern const base::Error ErrEndOfStream;            // nothing was read: the stream has ended
extern const base::Error ErrUnexpectedEndOfStream;  // the stream ended inside a read

// Turns a decoding error into this package's vocabulary, with context in front.
base::Error StreamErr(std::string_view context, const base::Error& err);

// Whether the component names a Windows device (CON, nul.txt, "Com1 .log", LPT¹...).
bool isReservedName(std::string_view component);

// The Unicode simple upper-case mapping of every character of s (valid UTF-8).
std::string foldName(std::string_view s);

// Go-style %q of one character: a single-quoted literal ('\\', '\x00', ':').
std::string quoteRune(char32_t r);

struct PathNode {
  std::string exact;  // the path as first spelled
  bool dir = false;
  bool isExplicit = false;  // came from its own entry, not only implied by a child (`explicit`)
};

// Every path this extraction has placed or implied, keyed by its folded form, so that
// two names a case-insensitive file system would merge are refused.
class PathSet {
 public:
  struct Added {
    std::vector<std::string> newParents;  // implied directories not seen before, outermost first
    bool alreadyImplied = false;          // a directory entry whose directory exists already
  };
  base::Result<Added> add(const std::string& name, bool isDir);

 private:
  std::map<std::string, PathNode> nodes_;
};

// A zstd decoder over an in-memory frame, read like a file; its memory is a ring the
// size of the frame's window.
class ZstdReader {
 public:
  // Creates the decoder with the window (and memory) ceiling maxWindow.
  // release hears of the compressed bytes consumed, as offsets from the frame plus base.
  static base::Result<std::unique_ptr<ZstdReader>> Open(std::string_view frame, uint64_t maxWindow,
                                                        size_t base, const ReleaseFunc& release);
  ~ZstdReader();
  // Reads up to n bytes, at least one unless the stream has ended (ErrEndOfStream) or
  // failed.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads exactly n bytes: ErrEndOfStream when none arrived, ErrUnexpectedEndOfStream
  // when some did.
  base::Error ReadFull(char* buf, size_t n);
  // As Read, but without copying: a view of up to n decoded bytes, valid until the
  // decoder overwrites them, which it announces to the guard first.
  base::Result<std::string_view> Next(size_t n);
  using GuardFunc = std::function<void(const char* begin, const char* end)>;
  void SetGuard(GuardFunc guard);

 private:
  ZstdReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A checked container header: steps before any file is touched (limits, header fields,
// the frame walk, which reports to release what it has passed).
struct ContainerHeader {
  uint32_t count = 0;
  uint64_t total = 0;
  std::string_view frame;  // the bytes after the header
};
base::Result<ContainerHeader> CheckHeader(std::string_view data, const Limits& limits,
                                          const ReleaseFunc& release = {}, const ReadAtFunc& readAt = {});

// The fixed part of entry number i (of h.count), checked against the name rules and the
// limits; sum is the data of the entries before it. scratch holds at least 1036 bytes.
struct EntryHead {
  bool isDir = false;
  std::string name;
  uint32_t mode = 0;
  uint64_t size = 0;
};
base::Result<EntryHead> ReadEntryHead(ZstdReader& zr, uint32_t i, const ContainerHeader& h, uint64_t sum,
                                      const Limits& limits, char* scratch);

// After the last entry: the sizes add up to the header's total and the stream ends
// there, with a good checksum.
base::Error CheckEnd(ZstdReader& zr, const ContainerHeader& h, uint64_t sum);

// An entry's output file while its data is being written.
struct OpenEntry {
  std::unique_ptr<host::File> file;
  std::string name;     // the entry name, for the errors
  bool failed = false;  // a write failed; the file is closed already (writer thread only)
};

// Writes entries' data on a thread of its own, in the order given, so that decoding and
// writing overlap: Write queues a view of decoded bytes for an entry, Close the entry's
// close. At most maxJobs are queued; a caller about to overwrite memory that it handed
// to Write waits with WaitFree. The first failure ("write %q" or "close %q", wrapping
// ErrDestNotEmpty) is kept; after it, queued writes are skipped and queued files closed.
// Used from one thread besides its own.
class WriteBehind {
 public:
  explicit WriteBehind(size_t maxJobs);
  ~WriteBehind();  // waits for what is queued
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  void Write(const std::shared_ptr<OpenEntry>& e, std::string_view data);
  void Close(std::shared_ptr<OpenEntry> e);
  // Waits until no queued write reads from [begin, end).
  void WaitFree(const char* begin, const char* end);
  // Waits until everything queued is done; the first failure, if any.
  base::Error Drain();
  bool Failed();

 private:
  struct Job {
    std::shared_ptr<OpenEntry> entry;
    std::string_view data;
    bool close = false;
  };
  void push(Job j);
  void wakeWriter();  // with mu_ held
  void run();
  base::Error perform(Job& j, bool failed);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;  // a ring: queued_ jobs from head_, the one at head_ in progress
  size_t head_ = 0;
  size_t queued_ = 0;
  static constexpr size_t kWakeBytes = 1 << 20;
  static constexpr size_t kMaxWrite = 512 << 10;
  size_t unannounced_ = 0;  // bytes queued since the writer was last woken
  bool idle_ = false;       // the writer waits for a job
  bool waiting_ = false;    // the caller waits for the writer
  bool stop_ = false;
  base::Error err_;
  std::thread thread_;  // last: it starts once everything above exists
};

// The absolute, clean form of a Windows path (relative ones against the current
// directory).
base::Result<std::string> AbsPath(const std::string& path);

}  // namespace payload
