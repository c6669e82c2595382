// SHA-256 over streamed data, backed by the platform's optimised implementation
// (BCrypt on Windows, OpenSSL's libcrypto elsewhere): the digest of every shipped file
// is computed on each install, so a portable C version would be the slow path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace hash {

using Digest = std::array<uint8_t, 32>;

// An incremental SHA-256. One instance hashes one message; Final can be called once.
//
//   hash::Sha256 h;
//   h.Update(buf, n);            // as often as data arrives
//   auto d = h.Final();          // Result<Digest>
//   if (d) use(hash::Hex(*d));
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  // The digest, or the first failure the platform reported since construction.
  base::Result<Digest> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal text of a digest (64 characters).
std::string Hex(const Digest& d);

}  // namespace hash
