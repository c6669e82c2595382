// freshsign: makes Ed25519 key pairs and signs freshness documents for tests and for
// the release process, so nobody hand-crafts base64 envelopes.
//
//   freshsign keygen KEY_FILE            writes the secret key, prints the public key
//   freshsign sign KEY_FILE PAYLOAD [OUT] prints or writes {"payload":...,"sig":...}
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kestrova/settings.h"
#include "freshness/freshness.h"

namespace {

// Picks a branch from the first argument and the exact argument count. One branch stores a new
// secret key and prints its public half; the other reads such a key file and signs a payload with
// it. The key travels as base64 text with a newline after it, which trim takes off again before
// decoding. A wrong command line exits with 2, a failure with 1.
int usage() {
  std::cerr << "usage: freshsign keygen KEY_FILE | freshsign sign KEY_FILE PAYLOAD_FILE [OUT_FILE]\n";
  return 2;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it still counts as read and gives an
  // empty string.
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // This must come before any key or signature call. It returns 1 when the library is already set
  // up, so just negative values are failures.
  if (sodium_init() < 0) return 1;
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "keygen" && argc == 3) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << freshness::EncodeBase64(std::string(reinterpret_cast<char*>(sk), sizeof(sk))) << "\n";
    if (!out) return 1;
    std::cout << freshness::EncodeBase64(std::string(reinterpret_cast<char*>(pk), sizeof(pk))) << "\n";
    return 0;
  }
  if (cmd == "sign" && (argc == 4 || argc == 5)) {
    std::string keyText, payload;
    if (!readFile(argv[2], &keyText) || !readFile(argv[3], &payload)) {
      std::cerr << "freshsign: cannot read the key or the payload\n";
      return 1;
    }
    auto sk = freshness::DecodeBase64(trim(keyText));
    // Signing reads exactly crypto_sign_SECRETKEYBYTES from this buffer, so a shorter key must not
    // get past here.
    if (!sk || sk->size() != crypto_sign_SECRETKEYBYTES) {
      std::cerr << "freshsign: the key file does not hold a 64-byte secret key in base64\n";
      return 1;
    }
    // The signature covers the tag followed by the payload, but the document carries the payload
    // alone. A verifier has to put the same tag in front before it checks. The payload is not
    // trimmed, so a final newline is signed too.
    std::string message = freshness::EmbeddedDomainTag() + payload;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(sk->data()));
    std::string doc = "{\"payload\":\"" + freshness::EncodeBase64(payload) + "\",\"sig\":\"" +
                      freshness::EncodeBase64(std::string(reinterpret_cast<char*>(sig), sizeof(sig))) + "\"}";
    if (argc == 5) {
      std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
      out << doc;
      return out ? 0 : 1;
    }
    std::cout << doc;
    return 0;
  }
  return usage();
}
