// The zstd decoder of an extraction, read like a file. It decodes block by block
// straight from the container's bytes into a ring as large as the frame's window (which
// is also what bounds its memory), and hands out views of that ring, so that entries'
// data reaches the files without another copy. The content checksum is verified after
// the last block, only once the entries' data has been drained, so that a mismatch
// surfaces at the end of the stream and not inside the last entry.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "payload/internal.h"

namespace payload {

extern const base::Error errDecoderLimit;

namespace {

base::Error zstdError(size_t code) {
  std::string text = ZSTD_getErrorName(code);
  if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge) {
    return base::Error(
        std::make_shared<const base::WrapNode>(std::move(text), std::vector<base::Error>{errDecoderLimit}));
  }
  return base::New(std::move(text));
}

size_t zstdCode(ZSTD_ErrorCode e) { return static_cast<size_t>(-static_cast<ptrdiff_t>(e)); }

}  // namespace

struct ZstdReader::Impl {
  ZSTD_DCtx* dctx = nullptr;
  std::string_view frame;
  uint64_t maxWindow = 0;
  size_t pos = 0;  // compressed bytes consumed
  bool started = false;
  bool ended = false;
  base::Error failed;
  ReleaseFunc release;
  size_t base = 0;
  size_t reported = 0;
  GuardFunc guard;

  Ring ring;
  size_t ringSize = 0;
  size_t blockMax = 0;
  size_t wpos = 0;   // where the next block is decoded
  size_t rpos = 0;   // the first decoded byte not handed out yet
  size_t avail = 0;  // decoded bytes from rpos not handed out yet

  void report() {
    if (release && pos - reported >= kReleaseStep) {
      release(base + reported, base + pos);
      reported = pos;
    }
  }

  // Sizes the ring from the frame header, refusing a window above the ceiling as the
  // streaming decoder does.
  base::Error start() {
    ZSTD_frameHeader fh{};
    size_t r = ZSTD_getFrameHeader(&fh, frame.data(), frame.size());
    if (ZSTD_isError(r)) return zstdError(r);
    if (r > 0) return ErrUnexpectedEndOfStream;
    uint64_t window = std::max<uint64_t>(fh.windowSize, uint64_t(1) << ZSTD_WINDOWLOG_MIN);
    if (fh.frameType == ZSTD_frame && window > maxWindow)
      return zstdError(zstdCode(ZSTD_error_frameParameter_windowTooLarge));
    if (fh.frameType == ZSTD_frame) {
      size_t n = ZSTD_decodingBufferSize_min(window, fh.frameContentSize);
      if (ZSTD_isError(n)) return zstdError(n);
      ring = allocRing(n);
      if (!ring) return base::Errorf("cannot allocate the decoder's window of %d bytes", n);
      ringSize = n;
      blockMax = fh.blockSizeMax;
    }
    r = ZSTD_decompressBegin(dctx);
    if (ZSTD_isError(r)) return zstdError(r);
    return base::Error::success();
  }

  // Decodes until a block yields data (true), the frame ends after its checksum
  // (false), or something fails (failed is set).
  bool decode() {
    if (!started) {
      started = true;
      if (base::Error err = start()) {
        failed = err;
        return false;
      }
    }
    while (true) {
      size_t need = ZSTD_nextSrcSizeToDecompress(dctx);
      if (need == 0) {
        ended = true;
        return false;
      }
      if (need > frame.size() - pos) {
        failed = ErrUnexpectedEndOfStream;
        return false;
      }
      ZSTD_nextInputType_e kind = ZSTD_nextInputType(dctx);
      char* dst = nullptr;
      size_t cap = 0;
      if (kind == ZSTDnit_block || kind == ZSTDnit_lastBlock) {
        if (ring == nullptr) {
          failed = base::New("zstd block outside a data frame");
          return false;
        }
        // The decoder needs room for a whole block; short of that it starts again at
        // the front of the ring, which is large enough to keep the window behind it.
        if (ringSize - wpos < blockMax) wpos = 0;
        dst = ring.get() + wpos;
        cap = blockMax;
        if (guard) guard(dst, dst + cap);
      }
      size_t n = ZSTD_decompressContinue(dctx, dst, cap, frame.data() + pos, need);
      if (ZSTD_isError(n)) {
        failed = zstdError(n);
        return false;
      }
      pos += need;
      report();
      if (n > 0) {
        rpos = wpos;
        avail = n;
        wpos += n;
        return true;
      }
    }
  }
};

base::Result<std::unique_ptr<ZstdReader>> ZstdReader::Open(std::string_view frame, uint64_t maxWindow,
                                                           size_t base, const ReleaseFunc& release) {
  std::unique_ptr<ZstdReader> r(new ZstdReader());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  im.dctx = ZSTD_createDCtx();
  if (im.dctx == nullptr) {
    return base::Errorf("%w: zstd decoder: %w", ErrBadContainer, base::New("cannot allocate the decoder"));
  }
  // The decoder cannot use a window above its own maximum, so a larger ceiling means
  // that maximum.
  constexpr uint64_t kDecoderMax = uint64_t(1) << ZSTD_WINDOWLOG_MAX;
  im.maxWindow = maxWindow > kDecoderMax ? kDecoderMax : maxWindow;
  // Checksum verification is the decoder's default; make the intent explicit.
  size_t rc = ZSTD_DCtx_setParameter(im.dctx, ZSTD_d_forceIgnoreChecksum, ZSTD_d_validateChecksum);
  if (ZSTD_isError(rc)) return base::Errorf("%w: zstd decoder: %w", ErrBadContainer, zstdError(rc));
  im.frame = frame;
  im.release = release;
  im.base = base;
  return r;
}

ZstdReader::~ZstdReader() {
  if (impl_ && impl_->dctx != nullptr) ZSTD_freeDCtx(impl_->dctx);
}

void ZstdReader::SetGuard(GuardFunc guard) { impl_->guard = std::move(guard); }

base::Result<std::string_view> ZstdReader::Next(size_t n) {
  Impl& im = *impl_;
  if (im.failed) return im.failed;
  if (im.ended) return ErrEndOfStream;
  if (n == 0) return std::string_view();
  if (im.avail == 0 && !im.decode()) return im.failed ? im.failed : ErrEndOfStream;
  size_t k = std::min(n, im.avail);
  std::string_view v(im.ring.get() + im.rpos, k);
  im.rpos += k;
  im.avail -= k;
  return v;
}

base::Result<size_t> ZstdReader::Read(char* buf, size_t n) {
  base::Result<std::string_view> v = Next(n);
  if (!v) return v.error();
  std::memcpy(buf, v->data(), v->size());
  return v->size();
}

base::Error ZstdReader::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> r = Read(buf + got, n - got);
    if (!r) {
      if (base::Is(r.error(), ErrEndOfStream)) return got == 0 ? ErrEndOfStream : ErrUnexpectedEndOfStream;
      return r.error();
    }
    got += *r;
  }
  return base::Error::success();
}

}  // namespace payload
