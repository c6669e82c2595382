// The signed freshness document: Ed25519-verified envelope, strict payload rules, and
// the trusted keys built into the program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace freshness {

extern const base::Error ErrBadSignature;  // "updatesig: bad signature"
extern const base::Error ErrMalformed;     // "updatesig: malformed signature file"

inline constexpr size_t kMaxFreshnessBytes = 4096;
inline constexpr size_t kDomainTagSize = 20;

using PublicKey = std::array<unsigned char, 32>;

// The signed payload of a freshness document.
struct Freshness {
  int64_t V = 0;
  std::string Kind;
  std::string Version;
  std::string Channel;
  std::string OS;
  std::string InstallerSHA256;
  std::string ManifestSHA256;
  int64_t Seq = 0;
  int64_t IssuedAt = 0;
  int64_t NotAfter = 0;
  bool operator==(const Freshness&) const = default;
};

// Verifies freshness documents against a list of trusted keys.
//
//   auto f = freshness::EmbeddedVerifier().OpenFreshness(bytes);
//   if (!f) return base::Errorf("freshness document: %w", f.error());
class Verifier {
 public:
  Verifier() = default;
  Verifier(std::vector<PublicKey> keys, std::string domainTag)
      : keys_(std::move(keys)), tag_(std::move(domainTag)) {}

  base::Result<Freshness> OpenFreshness(std::string_view doc) const;

 private:
  std::vector<PublicKey> keys_;
  std::string tag_;  // 20 bytes, prepended to the payload before verification
};

// Pure Ed25519 (no pre-hash, no context): whether sig signs message under key.
bool ed25519Verify(const PublicKey& key, std::string_view message, std::string_view sig);

// The payload rules, in order; the first broken rule's message.
base::Error validateFreshness(const Freshness& f);

// Reads a JSON object into a record: keys matched without regard to case, unknown
// keys refused, absent keys left at their zero value, "trailing data" refused.
base::Error strictUnmarshal(std::string_view data, Freshness& out);

// Standard base64 (with padding) in and out; line breaks in the input are skipped.
base::Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// The build's two trusted keys ("primary", "next") and its domain tag. Decoded once;
// a constant that is not 32 bytes ends the process with
// "updatesig: invalid embedded public key constant (<role>)".
const Verifier& EmbeddedVerifier();
// The build's domain tag (19 characters and a zero byte).
std::string EmbeddedDomainTag();

}  // namespace freshness
