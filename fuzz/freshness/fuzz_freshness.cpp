// Fuzzes the freshness document: raw documents, and payloads wrapped in a validly
// signed envelope so the strict payload reader and its rules are reached too. Every
// refusal must be one of the two sentinels; every acceptance must satisfy the rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "freshness/freshness.h"
#include "freshness/freshness_fixture.h"

namespace {

// A fixed key, so that a finding replays with the same signature.
struct Trusted {
  testfresh::Signer key{7};
  freshness::Verifier verifier{{key.pk}, testfresh::Tag()};
};

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

// The first byte picks the mode: even, the rest is a whole document; odd, the rest is
// a payload that gets signed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Trusted trusted;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool sign = data[0] & 1;
  std::string doc = sign ? trusted.key.Sign(std::string(in)) : std::string(in);

  auto f = trusted.verifier.OpenFreshness(doc);
  if (f) {
    check(!freshness::validateFreshness(*f));
    check(f->V == 1 && f->Kind == "freshness" && f->Seq > 0 && f->IssuedAt < f->NotAfter);
    check(doc.size() <= freshness::kMaxFreshnessBytes);
  } else {
    check(base::Is(f.error(), freshness::ErrMalformed) || base::Is(f.error(), freshness::ErrBadSignature));
    // A payload signed with the trusted key never fails on its signature.
    if (sign && doc.size() <= freshness::kMaxFreshnessBytes) check(!base::Is(f.error(), freshness::ErrBadSignature));
  }

  freshness::Freshness direct;
  if (!freshness::strictUnmarshal(in, direct)) freshness::validateFreshness(direct).ignore();
  return 0;
}
