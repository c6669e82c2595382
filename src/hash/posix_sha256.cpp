// SHA-256 through OpenSSL's EVP interface, which picks the fastest code the CPU allows.
#include <openssl/evp.h>

#include "base/fmt.h"
#include "hash/sha256.h"

namespace hash {

// Drives one libcrypto digest context through init, update and final, and folds every libcrypto
// failure into one sticky flag. The constructor and Update return no error, so the flag carries an
// early failure on to Final, which reports it.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    impl_->failed = true;
}

// EVP_MD_CTX_free accepts null, so a context that could not be allocated needs no test here.
Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(const void* data, size_t n) {
  if (impl_->failed || n == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, n) != 1) impl_->failed = true;
}

base::Result<Digest> Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  if (impl_->failed || EVP_DigestFinal_ex(impl_->ctx, d.data(), &len) != 1 || len != d.size()) {
    impl_->failed = true;
    return base::New("sha256: libcrypto digest failed");
  }
  return d;
}

}  // namespace hash
