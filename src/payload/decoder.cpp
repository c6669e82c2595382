// The streaming zstd decoder of an extraction, read like a file: a bounded window (which
// is also what bounds the decoder's memory), content checksum verified, and the
// checksum's 4 bytes held back until the entries' data has been drained, so that a
// checksum mismatch surfaces at the end of the stream and not inside the last entry.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "base/fmt.h"
#include "payload/internal.h"

namespace payload {

extern const base::Error errDecoderLimit;

namespace {

constexpr size_t kChecksum = 4;

base::Error zstdError(size_t code) {
  std::string text = ZSTD_getErrorName(code);
  if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge) {
    return base::Error(
        std::make_shared<const base::WrapNode>(std::move(text), std::vector<base::Error>{errDecoderLimit}));
  }
  return base::New(std::move(text));
}

}  // namespace

struct ZstdReader::Impl {
  ZSTD_DStream* ds = nullptr;
  std::string_view frame;
  size_t pos = 0;    // compressed bytes consumed
  size_t limit = 0;  // compressed bytes offered so far
  bool ended = false;
  base::Error failed;
  ReleaseFunc release;
  size_t base = 0;
  size_t reported = 0;

  void report() {
    if (release && pos - reported >= kReleaseStep) {
      release(base + reported, base + pos);
      reported = pos;
    }
  }
};

base::Result<std::unique_ptr<ZstdReader>> ZstdReader::Open(std::string_view frame, uint64_t maxWindow,
                                                           size_t base, const ReleaseFunc& release) {
  std::unique_ptr<ZstdReader> r(new ZstdReader());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  im.ds = ZSTD_createDStream();
  if (im.ds == nullptr) {
    return base::Errorf("%w: zstd decoder: %w", ErrBadContainer, base::New("cannot allocate the decoder"));
  }
  // The decoder cannot use a window above its own maximum, so a larger ceiling means
  // that maximum.
  constexpr uint64_t kDecoderMax = uint64_t(1) << ZSTD_WINDOWLOG_MAX;
  size_t window = static_cast<size_t>(maxWindow > kDecoderMax ? kDecoderMax : maxWindow);
  size_t rc = ZSTD_DCtx_setMaxWindowSize(im.ds, window);
  if (ZSTD_isError(rc)) return base::Errorf("%w: zstd decoder: %w", ErrBadContainer, zstdError(rc));
  // Checksum verification is the decoder's default; make the intent explicit.
  rc = ZSTD_DCtx_setParameter(im.ds, ZSTD_d_forceIgnoreChecksum, ZSTD_d_validateChecksum);
  if (ZSTD_isError(rc)) return base::Errorf("%w: zstd decoder: %w", ErrBadContainer, zstdError(rc));
  im.frame = frame;
  im.limit = frame.size() >= kChecksum ? frame.size() - kChecksum : frame.size();
  im.release = release;
  im.base = base;
  return r;
}

ZstdReader::~ZstdReader() {
  if (impl_ && impl_->ds != nullptr) ZSTD_freeDStream(impl_->ds);
}

base::Result<size_t> ZstdReader::Read(char* buf, size_t n) {
  Impl& im = *impl_;
  if (im.failed) return im.failed;
  if (im.ended) return errEndOfStream;
  if (n == 0) return size_t{0};
  while (true) {
    ZSTD_inBuffer in{im.frame.data(), im.limit, im.pos};
    ZSTD_outBuffer out{buf, n, 0};
    size_t r = ZSTD_decompressStream(im.ds, &out, &in);
    if (ZSTD_isError(r)) {
      im.failed = zstdError(r);
      return im.failed;
    }
    im.pos = in.pos;
    im.report();
    if (r == 0) {
      im.ended = true;  // frame complete, checksum verified
      if (out.pos > 0) return out.pos;
      return errEndOfStream;
    }
    if (out.pos > 0) return out.pos;
    if (im.pos == im.limit) {
      if (im.limit == im.frame.size()) {
        im.failed = errUnexpectedEndOfStream;
        return im.failed;
      }
      im.limit = im.frame.size();  // everything before the checksum is out: verify it now
    }
  }
}

base::Error ZstdReader::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> r = Read(buf + got, n - got);
    if (!r) {
      if (base::Is(r.error(), errEndOfStream)) return got == 0 ? errEndOfStream : errUnexpectedEndOfStream;
      return r.error();
    }
    got += *r;
  }
  return base::Error::success();
}

}  // namespace payload
