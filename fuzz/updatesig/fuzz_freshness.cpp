// Fuzzes the freshness document: raw documents, and payloads wrapped in a validly
// signed envelope so the strict payload reader and its rules are reached too. Every
// refusal must be one of the two sentinels; every acceptance must satisfy the rules.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updatesig/freshness.h"

namespace {

struct Signer {
  Signer() {
    if (sodium_init() < 0) abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk.data(), sk, seed);
    tag = std::string("kestrova/freshness1") + '\0';
    verifier = updatesig::Verifier({pk}, tag);
  }
  std::string envelope(std::string_view payload) const {
    std::string msg = tag + std::string(payload);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return "{\"payload\":\"" + updatesig::encodeBase64(payload) + "\",\"sig\":\"" +
           updatesig::encodeBase64(std::string(reinterpret_cast<char*>(sig), sizeof(sig))) + "\"}";
  }
  updatesig::PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
  std::string tag;
  updatesig::Verifier verifier;
};

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

// The first byte picks the mode: even, the rest is a whole document; odd, the rest is
// a payload that gets signed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool sign = data[0] & 1;
  std::string doc = sign ? signer.envelope(in) : std::string(in);

  auto f = signer.verifier.OpenFreshness(doc);
  if (f) {
    check(!updatesig::validateFreshness(*f));
    check(f->V == 1 && f->Kind == "freshness" && f->Seq > 0 && f->IssuedAt < f->NotAfter);
    check(doc.size() <= updatesig::kMaxFreshnessBytes);
  } else {
    check(base::Is(f.error(), updatesig::ErrMalformed) || base::Is(f.error(), updatesig::ErrBadSignature));
    // A payload signed with the trusted key never fails on its signature.
    if (sign && doc.size() <= updatesig::kMaxFreshnessBytes) check(!base::Is(f.error(), updatesig::ErrBadSignature));
  }

  updatesig::Freshness direct;
  if (!updatesig::strictUnmarshal(in, direct)) updatesig::validateFreshness(direct).ignore();
  return 0;
}
