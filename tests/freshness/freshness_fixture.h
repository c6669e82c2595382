// Signed freshness documents for tests and fuzz targets: a key pair per signer and a
// valid payload.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <string>

#include "base/fmt.h"
#include "freshness/freshness.h"

namespace testfresh {

inline std::string Tag() { return std::string("kestrova/freshness1") + '\0'; }

struct Signer {
  // A fresh key pair.
  Signer() {
    if (sodium_init() < 0) abort();
    crypto_sign_keypair(pk.data(), sk);
  }
  // The key pair of a fixed seed (seedByte, then zeros): the same on every run, for
  // fuzz targets whose findings must replay.
  explicit Signer(unsigned char seedByte) {
    if (sodium_init() < 0) abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {seedByte};
    crypto_sign_seed_keypair(pk.data(), sk, seed);
  }
  // An envelope over payload, signed with the given tag.
  std::string Sign(const std::string& payload, const std::string& tag = Tag()) const {
    std::string msg = tag + payload;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return "{\"payload\":\"" + freshness::EncodeBase64(payload) + "\",\"sig\":\"" +
           freshness::EncodeBase64(std::string(reinterpret_cast<char*>(sig), sizeof(sig))) + "\"}";
  }
  freshness::PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
};

inline freshness::Freshness Valid() {
  freshness::Freshness f;
  f.V = 1;
  f.Kind = "freshness";
  f.Version = "10.0.64";
  f.Channel = "stable";
  f.OS = "win7";
  f.InstallerSHA256 = std::string(64, 'a');
  f.ManifestSHA256 = std::string(63, '0') + "f";
  f.IssuedAt = 1765000000;
  f.NotAfter = 1766000000;
  f.Seq = 1765000100;
  return f;
}

inline std::string PayloadJSON(const freshness::Freshness& f) {
  return base::Sprintf(
      "{\"v\":%d,\"kind\":%q,\"version\":%q,\"channel\":%q,\"os\":%q,\"installer_sha256\":%q,"
      "\"manifest_sha256\":%q,\"seq\":%d,\"issued_at\":%d,\"not_after\":%d}",
      f.V, f.Kind, f.Version, f.Channel, f.OS, f.InstallerSHA256, f.ManifestSHA256, f.Seq, f.IssuedAt, f.NotAfter);
}

}  // namespace testfresh
