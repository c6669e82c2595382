// The steps of an extraction, exposed to the package's tests and to the packing tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "payload/payload.h"

namespace payload {

// How much of the container passes between reports to a ReleaseFunc.
inline constexpr size_t kReleaseStep = 8u << 20;

// Walks the zstd frame's block headers without decompressing: exactly one data frame
// with a content checksum and nothing after it. A frame header that declares more
// content than maxWindow is refused as a limit (the decoder could only refuse it at the
// end of the stream). release hears of the bytes walked past, as offsets from the
// frame plus base.
base::Error oneFrame(std::string_view compressed, const ReleaseFunc& release = {}, size_t base = 0,
                     uint64_t maxWindow = UINT64_MAX);

// What a read from the decoder can fail with besides the decoder's own errors.
extern const base::Error errEndOfStream;            // nothing was read: the stream has ended
extern const base::Error errUnexpectedEndOfStream;  // the stream ended inside a read

// Turns a decoding error into this package's vocabulary, with context in front.
base::Error streamErr(std::string_view context, const base::Error& err);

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

// A streaming zstd decoder over an in-memory frame, read like a file.
class ZstdReader {
 public:
  // Creates the decoder with the window (and memory) ceiling maxWindow.
  // release hears of the compressed bytes consumed, as offsets from the frame plus base.
  static base::Result<std::unique_ptr<ZstdReader>> Open(std::string_view frame, uint64_t maxWindow,
                                                        size_t base, const ReleaseFunc& release);
  ~ZstdReader();
  // Reads up to n bytes, at least one unless the stream has ended (errEndOfStream) or
  // failed.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads exactly n bytes: errEndOfStream when none arrived, errUnexpectedEndOfStream
  // when some did.
  base::Error ReadFull(char* buf, size_t n);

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
base::Result<ContainerHeader> checkHeader(std::string_view data, const Limits& limits,
                                          const ReleaseFunc& release = {});

// The fixed part of entry number i (of h.count), checked against the name rules and the
// limits; sum is the data of the entries before it. scratch holds at least 1036 bytes.
struct EntryHead {
  bool isDir = false;
  std::string name;
  uint32_t mode = 0;
  uint64_t size = 0;
};
base::Result<EntryHead> readEntryHead(ZstdReader& zr, uint32_t i, const ContainerHeader& h, uint64_t sum,
                                      const Limits& limits, char* scratch);

// After the last entry: the sizes add up to the header's total and the stream ends
// there, with a good checksum.
base::Error checkEnd(ZstdReader& zr, const ContainerHeader& h, uint64_t sum);

// The absolute, clean form of a Windows path (relative ones against the current
// directory).
base::Result<std::string> absPath(const std::string& path);

}  // namespace payload
