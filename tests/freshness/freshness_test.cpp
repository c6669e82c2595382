// Freshness documents: envelope and size limits, signatures under both keys, payload
// rules, and the Ed25519 primitive against published test vectors.
#include "freshness/freshness.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/fmt.h"
#include "freshness_fixture.h"

namespace {

using freshness::ErrBadSignature;
using freshness::ErrMalformed;
using freshness::Freshness;
using testfresh::Signer;

// Turns two digits into one byte, so "af82" becomes the bytes af and 82. An empty string gives an
// empty result, which the first vector needs for its message; a last odd digit is dropped.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Ed25519, PublishedVectors) {
  struct Vector {
    const char *pk, *msg, *sig;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    freshness::PublicKey pk;
    std::string raw = unhex(v.pk);
    // std::copy checks no bounds: a key constant must decode to exactly the size of PublicKey, 64
    // digits for 32 bytes.
    std::copy(raw.begin(), raw.end(), pk.begin());
    std::string sig = unhex(v.sig);
    EXPECT_TRUE(freshness::ed25519Verify(pk, unhex(v.msg), sig)) << v.pk;
    // Flips one bit and keeps the length, so the refusal comes from the signature check and not
    // from a size check.
    sig[5] ^= 1;
    EXPECT_FALSE(freshness::ed25519Verify(pk, unhex(v.msg), sig));
    // The signature is decoded afresh because sig is already altered; with sig, this would fail
    // whatever the message was.
    EXPECT_FALSE(freshness::ed25519Verify(pk, unhex(v.msg) + "x", unhex(v.sig)));
  }
}

TEST(OpenFreshness, AcceptsEitherTrustedKeyAndDecodesThePayload) {
  // The verifier below is given the keys of primary and next; stranger signs just as correctly but
  // is not listed.
  Signer primary, next, stranger;
  freshness::Verifier v({primary.pk, next.pk}, testfresh::Tag());
  Freshness want = testfresh::Valid();
  auto got = v.OpenFreshness(primary.Sign(testfresh::PayloadJSON(want)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(v.OpenFreshness(next.Sign(testfresh::PayloadJSON(want))));  // rotated key
  // A past not_after is fine: the clock is never consulted.
  Freshness old = want;
  // All three values move together to keep the other rules satisfied: 2000 is later than 1000, and
  // 1500 is well within the allowed lead over issued_at. Only the age of the document is left to
  // object to.
  old.IssuedAt = 1000;
  old.NotAfter = 2000;
  old.Seq = 1500;
  EXPECT_TRUE(v.OpenFreshness(primary.Sign(testfresh::PayloadJSON(old))));

  auto bad = v.OpenFreshness(stranger.Sign(testfresh::PayloadJSON(want)));
  EXPECT_EQ(bad.error(), ErrBadSignature);
  // The tag is part of what is signed: the same bytes under another tag fail.
  freshness::Verifier otherTag({primary.pk}, std::string("kestrova/somethingx") + '\0');
  // The key is trusted and the other tag has the same length, so the tag's bytes are the only
  // difference.
  EXPECT_EQ(otherTag.OpenFreshness(primary.Sign(testfresh::PayloadJSON(want))).error(), ErrBadSignature);
  // "{}" has neither payload nor signature, yet the error is about keys: a verifier without keys
  // refuses before it looks at the envelope.
  EXPECT_EQ(freshness::Verifier().OpenFreshness("{}").error().message(),
            "updatesig: bad signature: no trusted keys configured");
}

TEST(OpenFreshness, MalformedEnvelopes) {
  Signer s;
  freshness::Verifier v({s.pk}, testfresh::Tag());
  std::string good = s.Sign(testfresh::PayloadJSON(testfresh::Valid()));
  std::string p64 = freshness::EncodeBase64(testfresh::PayloadJSON(testfresh::Valid()));
  // Valid base64 that decodes to one byte less than an Ed25519 signature, so it passes decoding
  // and fails on length.
  std::string sig63 = freshness::EncodeBase64(std::string(63, 'x'));
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"", "updatesig: malformed signature file: size 0"},
      {std::string(4097, ' '), "updatesig: malformed signature file: size 4097"},
      {good.substr(0, good.size() - 1) + ",\"extra\":1}", "updatesig: malformed signature file: json: unknown field \"extra\""},
      {good + "}", "updatesig: malformed signature file: trailing data"},
      {good + " {}", "updatesig: malformed signature file: trailing data"},
      {"{\"payload\":\"%%%\",\"sig\":\"\"}", "updatesig: malformed signature file: payload base64: illegal base64 data at input byte 0"},
      {"{\"payload\":\"" + p64 + "\",\"sig\":\"" + sig63 + "\"}", "updatesig: malformed signature file: sig length 63"},
      {"{\"payload\":\"" + p64 + "\",\"sig\":5}", "updatesig: malformed signature file: json: field \"sig\" is not a string"},
  };
  for (const auto& c : cases) {
    auto r = v.OpenFreshness(c.doc);
    // An assertion, since the lines below read the error, which exists only on failure.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // The text names the cause for a reader, while base::Is lets callers recognise the whole group
    // through ErrMalformed.
    EXPECT_TRUE(base::Is(r.error(), ErrMalformed)) << c.want;
  }
  // Keys of the envelope match without regard to case.
  std::string upper = good;
  // 9 is the length of the key with its quotes. The signature covers the tag and the decoded
  // payload, not the envelope's key names, so it still holds after the change.
  upper.replace(upper.find("\"payload\""), 9, "\"PAYLOAD\"");
  EXPECT_TRUE(v.OpenFreshness(upper));
}

TEST(ValidateFreshness, RulesInOrder) {
  using Mut = std::function<void(Freshness&)>;
  struct Case {
    Mut mut;
    // The seq rows fix the limit exactly: with issued_at 1765000000, a seq of 1765086400 is valid
    // and 1765086401 is not. INT64_MAX must give the same error, so the comparison may not
    // overflow.
    const char* want;  // nullptr: valid
  } cases[] = {
      {[](Freshness& f) { f.V = 2; }, "unsupported freshness schema v=2"},
      {[](Freshness& f) { f.Kind = "other"; }, "kind \"other\" is not \"freshness\""},
      {[](Freshness& f) { f.Version = "10.x"; }, "version \"10.x\" is not dotted-numeric"},
      {[](Freshness& f) { f.OS = ""; }, "channel and os must be set"},
      {[](Freshness& f) { f.InstallerSHA256 = std::string(64, 'A'); },
       "installer_sha256 and manifest_sha256 must be 64 lowercase hex chars"},
      {[](Freshness& f) { f.ManifestSHA256 = std::string(63, 'a'); },
       "installer_sha256 and manifest_sha256 must be 64 lowercase hex chars"},
      // Capitals and stray bytes outside ASCII count as not lower-case, not as "not hex".
      {[](Freshness& f) { f.InstallerSHA256 = "\u00c9" + std::string(62, 'a'); },
       "installer_sha256 and manifest_sha256 must be 64 lowercase hex chars"},
      {[](Freshness& f) { f.ManifestSHA256 = "\xff" + std::string(63, 'a'); },
       "installer_sha256 and manifest_sha256 must be 64 lowercase hex chars"},
      {[](Freshness& f) { f.ManifestSHA256 = "\u00e9" + std::string(62, 'a'); },
       "installer_sha256 and manifest_sha256 must be hex"},
      {[](Freshness& f) { f.ManifestSHA256 = std::string(64, 'g'); }, "installer_sha256 and manifest_sha256 must be hex"},
      {[](Freshness& f) { f.Seq = 0; }, "seq, issued_at and not_after must be positive"},
      {[](Freshness& f) { f.NotAfter = f.IssuedAt; }, "not_after must be later than issued_at"},
      {[](Freshness& f) { f.Seq = f.IssuedAt + 86400; }, nullptr},
      {[](Freshness& f) { f.Seq = f.IssuedAt + 86401; }, "seq is further ahead of issued_at than the clock slack allows"},
      {[](Freshness& f) { f.Seq = INT64_MAX; }, "seq is further ahead of issued_at than the clock slack allows"},
  };
  for (const auto& c : cases) {
    // Every row starts from a valid document, so the one field it changes is the only cause of the
    // error.
    Freshness f = testfresh::Valid();
    c.mut(f);
    base::Error e = freshness::validateFreshness(f);
    if (!c.want) {
      EXPECT_FALSE(e) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.want);
    }
  }
}

TEST(StrictUnmarshal, MissingKeysAreZeroWrongTypesFail) {
  Freshness f;
  // strictUnmarshal returns an error, so false means success here, the reverse of the Result from
  // OpenFreshness. The capitalised keys also show that case is ignored, and null leaves seq at
  // zero.
  ASSERT_FALSE(freshness::strictUnmarshal(R"({"V":1,"Kind":"freshness","seq":null})", f));
  EXPECT_EQ(f.V, 1);
  EXPECT_EQ(f.Seq, 0);
  EXPECT_TRUE(f.Version.empty());
  EXPECT_TRUE(freshness::strictUnmarshal(R"({"v":"1"})", f));
  // A fraction is an error and is not rounded to a whole number.
  EXPECT_TRUE(freshness::strictUnmarshal(R"({"seq":1.5})", f));
  EXPECT_TRUE(freshness::strictUnmarshal(R"({"seq":176e99999})", f));  // beyond a double: an error, not a throw
  EXPECT_TRUE(freshness::strictUnmarshal(R"([1])", f));
  EXPECT_EQ(freshness::strictUnmarshal(R"({"v":1} x)", f).message(), "trailing data");
}

}  // namespace
