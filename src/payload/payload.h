// The payload container: a 24-byte header and one zstd frame holding a flat stream of
// file and directory entries. Extract unpacks one into an empty directory in a single
// streaming pass, under hard limits, and removes what it created when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "host/fs.h"

namespace payload {

// Every error of this package wraps exactly one of these, so that callers can test the
// kind by identity.
extern const base::Error ErrBadContainer;      // "payload: bad container format"
extern const base::Error ErrDestNotEmpty;      // "payload: destination is not empty"
extern const base::Error ErrLimitExceeded;     // "payload: limit exceeded"
extern const base::Error ErrRefusedEntryPath;  // "payload: refused entry path"

// The ceilings an extraction works under; %+v prints it with its field names.
struct Limits {
  int64_t MaxTotal = 0;    // most bytes of entry data in one container
  int64_t MaxEntry = 0;    // most bytes of one entry
  int64_t MaxEntries = 0;  // most entries
  uint64_t MaxWindow = 0;  // largest zstd window accepted, also the decoder's memory ceiling

  void describe(base::RecordWriter& w) const {
    w.field("MaxTotal", MaxTotal);
    w.field("MaxEntry", MaxEntry);
    w.field("MaxEntries", MaxEntries);
    w.field("MaxWindow", MaxWindow);
  }
};

// What Setup extracts with; nothing changes it at run time.
inline constexpr Limits DefaultLimits{
    .MaxTotal = 536870912, .MaxEntry = 268435456, .MaxEntries = 4096, .MaxWindow = 33554432};

// Container layout constants.
inline constexpr std::string_view kMagic = "KEPAYLD1";
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kMaxNameLen = 1024;
inline constexpr uint8_t kKindFile = 0;
inline constexpr uint8_t kKindDir = 1;

// Told which bytes of the container [begin, end) will not be read again soon (what the
// frame walk has passed, then what the decoder has consumed), every few megabytes, so
// that a caller holding a large container in a file mapping can let the system drop
// those pages.
using ReleaseFunc = std::function<void(size_t begin, size_t end)>;

// Reads n bytes of the container at offset into buf; false when they cannot be read. A
// caller whose container is a mapped file can give one to Extract: the frame walk then
// reads the block headers through it instead of mapping the whole container once
// before the decoder maps it again.
using ReadAtFunc = std::function<bool(size_t offset, char* buf, size_t n)>;

// Unpacks the container data into dst, which must be empty or not exist yet (missing
// parents are created). Either every entry is written, or everything this call created
// is removed again; a removal that fails is reported joined with the original error.
// A relative dst is taken relative to the process's current directory.
//
//   base::Error err = payload::Extract(*fs, container, staging, payload::DefaultLimits);
//   if (base::Is(err, payload::ErrLimitExceeded)) ...
base::Error Extract(host::FileSystem& fs, std::string_view data, const std::string& dst, const Limits& limits,
                    const ReleaseFunc& release = {}, const ReadAtFunc& readAt = {});

// The rules an entry name must pass: relative, '/'-separated UTF-8 that cannot escape
// the destination, collide with a device name or be mangled by Windows.
base::Error ValidateEntryPath(std::string_view name);

}  // namespace payload
