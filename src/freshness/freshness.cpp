// Freshness documents: envelope, signature and payload checks.
#include "freshness/freshness.h"

#include <sodium.h>

#include <cctype>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/log.h"
#include "kestrova/settings.h"
#include "versions/version.h"

namespace freshness {

// Turns the bytes of a freshness document into a checked Freshness record. OpenFreshness works in
// a fixed order: size limit, JSON envelope, base64 of payload and signature, Ed25519 check, and
// only then the payload's own JSON and its field rules. Nothing inside the payload is interpreted
// before a key has accepted the signature. Its failures carry one of two errors, so a caller can
// tell a signature that was not accepted from a damaged document. EmbeddedVerifier supplies the
// built-in keys and domain tag, prepared once per process.
const base::Error ErrBadSignature = base::New("updatesig: bad signature");
const base::Error ErrMalformed = base::New("updatesig: malformed signature file");

namespace {

namespace json = base::json;

// The parsed tree is moved into holder and the result points at it, so holder must outlive the
// pointer and whatever is read through it.
base::Result<const json::Value*> parseObject(std::string_view data, json::Value& holder) {
  auto v = json::Parse(data, 1 << 20);
  if (!v) {
    if (base::Is(v.error(), json::ErrTrailingData)) return base::New("trailing data");
    return v.error();
  }
  holder = std::move(*v);
  return &holder;
}

// Absent and null members read as zero values, like the product's own reader does.
base::Error readInt(const json::Object& o, std::string_view key, int64_t& out) {
  const json::Value* v = o.Find(key);
  // A missing member leaves out untouched and counts as success. A document without "seq"
  // therefore keeps 0 there and is refused later by validateFreshness, not here.
  if (!v || v->IsNull()) return base::Error();
  auto n = o.Int(key, INT64_MIN, INT64_MAX);
  if (!n) return base::Errorf("json: field %q is not a 64-bit integer", std::string(key));
  out = *n;
  return base::Error();
}

base::Error readString(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = o.Find(key);
  if (!v || v->IsNull()) return base::Error();
  auto s = o.String(key);
  if (!s) return s.error();
  out = *s;
  return base::Error();
}

struct Envelope {
  std::string Payload;
  std::string Sig;
};

base::Error unmarshalEnvelope(std::string_view data, Envelope& out) {
  json::Value holder;
  auto v = parseObject(data, holder);
  if (!v) return v.error();
  auto o = json::Object::From(**v, {"payload", "sig"}, json::KeyMatch::IgnoreCase, true);
  if (!o) return o.error();
  if (auto e = readString(*o, "payload", out.Payload)) return e;
  return readString(*o, "sig", out.Sig);
}

// The result covers length and case only; isHex answers separately, so the caller can give each
// its own message. Sixty-four times 'g' returns true with isHex false.
bool lowerHex64(const std::string& s, bool* isHex) {
  *isHex = true;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) *isHex = false;
  }
  // Lower-cased rune by rune, so a non-ASCII capital or a stray byte is reported as
  // not lower-case, as the signing side reports it.
  return s.size() == 64 && base::LowerRunes(s) == s;
}

}  // namespace

base::Error strictUnmarshal(std::string_view data, Freshness& out) {
  json::Value holder;
  auto v = parseObject(data, holder);
  if (!v) return v.error();
  auto o = json::Object::From(**v,
                              {"v", "kind", "version", "channel", "os", "installer_sha256", "manifest_sha256",
                               "seq", "issued_at", "not_after"},
                              json::KeyMatch::IgnoreCase, true);
  if (!o) return o.error();
  // Filled as a local record and moved out at the end, so a failure halfway leaves the caller's
  // record as it was.
  Freshness f;
  if (auto e = readInt(*o, "v", f.V)) return e;
  if (auto e = readString(*o, "kind", f.Kind)) return e;
  if (auto e = readString(*o, "version", f.Version)) return e;
  if (auto e = readString(*o, "channel", f.Channel)) return e;
  if (auto e = readString(*o, "os", f.OS)) return e;
  if (auto e = readString(*o, "installer_sha256", f.InstallerSHA256)) return e;
  if (auto e = readString(*o, "manifest_sha256", f.ManifestSHA256)) return e;
  if (auto e = readInt(*o, "seq", f.Seq)) return e;
  if (auto e = readInt(*o, "issued_at", f.IssuedAt)) return e;
  if (auto e = readInt(*o, "not_after", f.NotAfter)) return e;
  out = std::move(f);
  return base::Error();
}

// No sodium_init: its work is choosing fast implementations of the primitives this
// program never calls (hashing for passwords, stream ciphers, Curve25519) and seeding
// the random generator, and linking it brings all of them in (93 KB). Base64 and the
// Ed25519 verification have one implementation each, need no randomness and hold no
// state, so they are correct without it.
base::Result<std::string> DecodeBase64(std::string_view text) {
  // Room for each full group of four characters plus three bytes for a partial one: an
  // 88-character signature gets 69 bytes and fills 64. The resize to len drops the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, sodium stops at the first character it cannot use and may still return
  // 0, so stopping short of the end has to count as an error too.
  if (rc != 0 || (end && end != text.data() + text.size())) {
    size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    return base::Errorf("illegal base64 data at input byte %d", at);
  }
  out.resize(len);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  // The length sodium reports includes the terminating zero: 64 bytes encode to 88 characters, so
  // it gives 89.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

bool ed25519Verify(const PublicKey& key, std::string_view message, std::string_view sig) {
  // The verify call takes no signature length and reads 64 bytes regardless, so a shorter sig
  // would be read past its end.
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

base::Error validateFreshness(const Freshness& f) {
  if (f.V != 1) return base::Errorf("unsupported freshness schema v=%d", f.V);
  if (f.Kind != "freshness") return base::Errorf("kind %q is not %q", f.Kind, "freshness");
  if (auto v = versions::ParseVersion(f.Version); !v) return v.error();
  if (f.Channel.empty() || f.OS.empty()) return base::New("channel and os must be set");
  for (const std::string* h : {&f.InstallerSHA256, &f.ManifestSHA256}) {
    bool isHex = false;
    if (!lowerHex64(*h, &isHex))
      return base::New("installer_sha256 and manifest_sha256 must be 64 lowercase hex chars");
    if (!isHex) return base::New("installer_sha256 and manifest_sha256 must be hex");
  }
  // This also guards the subtraction further down: with seq at least 1, seq - 86400 cannot
  // underflow. For an issued_at of 1000000, a seq of 1086400 is still accepted and 1086401 is
  // refused.
  if (f.Seq <= 0 || f.IssuedAt <= 0 || f.NotAfter <= 0) {
    return base::New("seq, issued_at and not_after must be positive");
  }
  // No clock is read here; not_after is compared with issued_at alone.
  if (f.IssuedAt >= f.NotAfter) return base::New("not_after must be later than issued_at");
  // Written so that a huge IssuedAt cannot overflow.
  if (f.Seq - 86400 > f.IssuedAt)
    return base::New("seq is further ahead of issued_at than the clock slack allows");
  return base::Error();
}

base::Result<Freshness> Verifier::OpenFreshness(std::string_view doc) const {
  if (keys_.empty()) return base::Errorf("%w: no trusted keys configured", ErrBadSignature);
  if (doc.empty() || doc.size() > kMaxFreshnessBytes)
    return base::Errorf("%w: size %d", ErrMalformed, doc.size());
  Envelope env;
  if (auto e = unmarshalEnvelope(doc, env)) return base::Errorf("%w: %v", ErrMalformed, e);
  auto payload = DecodeBase64(env.Payload);
  if (!payload) return base::Errorf("%w: payload base64: %v", ErrMalformed, payload.error());
  auto sig = DecodeBase64(env.Sig);
  if (!sig) return base::Errorf("%w: sig base64: %v", ErrMalformed, sig.error());
  if (sig->size() != crypto_sign_BYTES) return base::Errorf("%w: sig length %d", ErrMalformed, sig->size());
  // The signature covers the tag followed by the decoded payload bytes, not the base64 text, so
  // wrapping the base64 differently does not invalidate it, while a changed tag does.
  std::string message = tag_ + *payload;
  bool authentic = false;
  for (const PublicKey& key : keys_) {
    if (ed25519Verify(key, message, *sig)) {
      authentic = true;
      break;
    }
  }
  if (!authentic) return ErrBadSignature;
  Freshness f;
  if (auto e = strictUnmarshal(*payload, f)) return base::Errorf("%w: freshness: %v", ErrMalformed, e);
  if (auto e = validateFreshness(f)) return base::Errorf("%w: %v", ErrMalformed, e);
  return f;
}

// The zero is added as a one-character string because a "\0" literal would convert to an empty
// string and add nothing. It makes the 19 characters up to kDomainTagSize.
std::string EmbeddedDomainTag() { return std::string(KV_FRESHNESS_DOMAIN_TAG) + std::string(1, '\0'); }

const Verifier& EmbeddedVerifier() {
  // Built on the first call, and C++ guarantees a single initialisation even with several threads.
  // The object has static lifetime, which lets SystemFreshSeqDeps keep a plain pointer to it.
  static const Verifier verifier = [] {
    std::vector<PublicKey> keys;
    std::pair<const char*, const char*> constants[] = {{"primary", KV_FRESHNESS_KEY_PRIMARY},
                                                       {"next", KV_FRESHNESS_KEY_NEXT}};
    for (auto [role, text] : constants) {
      auto raw = DecodeBase64(text);
      if (!raw || raw->size() != 32) {
        // The steps below rely on Fatal not returning: k holds exactly 32 bytes, and the copy
        // writes as many as raw has.
        base::ProcessLog().Fatal(base::Sprintf("updatesig: invalid embedded public key constant (%s)", role));
      }
      PublicKey k;
      std::copy(raw->begin(), raw->end(), k.begin());
      keys.push_back(k);
    }
    std::string tag = EmbeddedDomainTag();
    if (tag.size() != kDomainTagSize)
      base::ProcessLog().Fatal("updatesig: the domain tag must be 19 characters");
    return Verifier(std::move(keys), std::move(tag));
  }();
  return verifier;
}

}  // namespace freshness
