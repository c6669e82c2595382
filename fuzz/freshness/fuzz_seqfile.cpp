// Fuzzes the update sequence file: trust judgement of arbitrary stored content and
// the rendering of a new entry over it. A rendered file must read back as trusted
// with the committed value, and a stored value is never gone below.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "freshness/seqfile.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

// Layout: flags (bit 0 not plain, bits 1-2 the owner), channel length, os length,
// eight bytes of sequence, channel, os, then the stored file's content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  const uint8_t flags = data[0];
  size_t chLen = data[1] % 32, osLen = data[2] % 32;
  int64_t seq;
  std::memcpy(&seq, data + 3, sizeof(seq));
  std::string_view rest(reinterpret_cast<const char*>(data) + 11, size - 11);
  if (rest.size() < chLen + osLen) return 0;
  std::string channel(rest.substr(0, chLen)), os(rest.substr(chLen, osLen));
  rest.remove_prefix(chLen + osLen);

  static const char* owners[] = {"S-1-5-18", "S-1-5-32-544", "S-1-5-21-1-2-3-1001", ""};
  freshness::FileObservation obs{true, std::string(rest), owners[(flags >> 1) & 3], (flags & 1) != 0};

  auto stored = freshness::ParseSeqFile(obs, channel, os);
  if (!stored)
    check(base::Is(stored.error(), freshness::ErrSeqUntrusted));
  else
    check(*stored >= 0);

  auto out = freshness::RenderSeqFile(obs, channel, os, seq);
  if (!out) {
    // Refused only for its own arguments, to keep the stored floor, or because the
    // file would outgrow what a later run trusts.
    check(seq <= 0 || channel.empty() || os.empty() ||
          (stored && seq < *stored && base::Is(out.error(), freshness::ErrSeqRollback)) ||
          base::Is(out.error(), freshness::ErrSeqFileFull));
    return 0;
  }
  check(seq > 0 && (!stored || seq >= *stored));
  check(!out->empty() && out->back() == '}');
  // Whatever is rendered reads back as trusted. Names that are not UTF-8 are stored
  // with replacement characters, under another key.
  check(out->size() <= freshness::kMaxSeqFileBytes);
  if (base::utf8::Valid(channel) && base::utf8::Valid(os)) {
    auto back =
        freshness::ParseSeqFile(freshness::FileObservation{true, *out, "S-1-5-18", false}, channel, os);
    check(back && *back == seq);
  }
  return 0;
}
