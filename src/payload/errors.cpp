// The package's sentinels, the end-of-stream markers, and the mapping of decoder
// errors onto the sentinels.
#include "base/fmt.h"
#include "payload/internal.h"

namespace payload {

const base::Error ErrBadContainer = base::New("payload: bad container format");
const base::Error ErrDestNotEmpty = base::New("payload: destination is not empty");
const base::Error ErrLimitExceeded = base::New("payload: limit exceeded");
const base::Error ErrRefusedEntryPath = base::New("payload: refused entry path");

const base::Error ErrEndOfStream = base::New("EOF");
const base::Error ErrUnexpectedEndOfStream = base::New("unexpected EOF");

// Raised by the decoder reader for frames that need more than the configured ceiling.
extern const base::Error errDecoderLimit;
const base::Error errDecoderLimit = base::New("zstd decoder limit");

base::Error StreamErr(std::string_view context, const base::Error& err) {
  if (base::Is(err, ErrEndOfStream) || base::Is(err, ErrUnexpectedEndOfStream)) {
    return base::Errorf("%w: %s: the stream ends early", ErrBadContainer, context);
  }
  if (base::Is(err, errDecoderLimit)) return base::Errorf("%w: %s: %v", ErrLimitExceeded, context, err);
  return base::Errorf("%w: %s: %v", ErrBadContainer, context, err);
}

}  // namespace payload
