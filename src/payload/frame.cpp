// The frame walk: proves that the compressed bytes are exactly one zstd data frame with
// a content checksum, reading only block headers, before anything is written.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "base/fmt.h"
#include "payload/internal.h"

namespace payload {
namespace {

constexpr size_t kMaxBlock = 131072;
constexpr size_t kBlockHeader = 3;
constexpr size_t kChecksum = 4;

}  // namespace

base::Error oneFrame(std::string_view b, const ReleaseFunc& release, size_t base, uint64_t maxWindow,
                     const ReadAtFunc& readAt) {
  size_t released = 0;  // the walk's start, then where the last report ended
  ZSTD_frameHeader fh{};
  size_t r = ZSTD_getFrameHeader(&fh, b.data(), b.size());
  if (ZSTD_isError(r)) {
    return base::Errorf("%w: zstd frame header: %v", ErrBadContainer, base::New(ZSTD_getErrorName(r)));
  }
  if (r > 0) {
    return base::Errorf("%w: zstd frame header: %v", ErrBadContainer,
                        base::Errorf("the data ends inside the frame header (%d bytes)", b.size()));
  }
  if (fh.frameType == ZSTD_skippableFrame || !fh.checksumFlag) {
    return base::Errorf("%w: not a zstd data frame with a content checksum", ErrBadContainer);
  }
  // The packing tool declares no content size. A declared size above the window limit
  // would otherwise be decoded to the end before the decoder noticed the mismatch.
  if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && fh.frameContentSize > maxWindow) {
    return base::Errorf("%w: the zstd frame declares %d bytes of content, above the window limit of %d",
                        ErrLimitExceeded, fh.frameContentSize, maxWindow);
  }
  size_t pos = fh.headerSize;
  bool last = false;
  while (true) {
    size_t left = b.size() - pos;
    if (last) {
      if (left == kChecksum) return base::Error::success();
      return base::Errorf("%w: %d bytes after the last zstd block, want the 4-byte checksum only",
                          ErrBadContainer, left);
    }
    if (left < kBlockHeader)
      return base::Errorf("%w: the zstd frame ends inside a block header", ErrBadContainer);
    unsigned char read[kBlockHeader];
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
    if (readAt) {
      if (!readAt(base + pos, reinterpret_cast<char*>(read), kBlockHeader)) {
        return base::Errorf("%w: cannot read the zstd block header at offset %d", ErrBadContainer, base + pos);
      }
      p = read;
    }
    uint32_t h = p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    left -= kBlockHeader;
    unsigned type = (h >> 1) & 3;
    size_t size = h >> 3;
    if (type == 3) return base::Errorf("%w: reserved zstd block type", ErrBadContainer);
    size_t stored = type == 1 ? 1 : size;
    if (stored > kMaxBlock || stored > left) {
      return base::Errorf("%w: zstd block of %d bytes, %d left in the data", ErrBadContainer, stored, left);
    }
    last = h & 1;
    pos += kBlockHeader + stored;
    // Each block header read from the data maps the pages around it: hand back what the
    // walk has passed, or a large container would be resident whole before decoding
    // starts. Headers read through readAt map nothing.
    if (release && !readAt && pos - released >= kReleaseStep) {
      release(base + released, base + pos);
      released = pos;
    }
  }
}

}  // namespace payload
