// SHA-256 through BCrypt: part of every supported Windows release, and
// hardware-accelerated where the CPU offers it.
#include <windows.h>

#include <bcrypt.h>

#include <mutex>

#include "base/fmt.h"
#include "base/win32_sysdll.h"
#include "hash/sha256.h"

namespace hash {
namespace {

// bcrypt.dll is no KnownDLL: it is loaded from the system directory at run time, and
// these stand in for the header's imports under the same names. A missing export
// reads as STATUS_ENTRYPOINT_NOT_FOUND.
constexpr NTSTATUS kNoEntryPoint = static_cast<NTSTATUS>(0xC0000139UL);

template <class Decl, class... A>
NTSTATUS bcrypt(const char* name, A... a) {
  return base::win::CallSystem<Decl, kNoEntryPoint>(L"bcrypt.dll", name, a...);
}

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* alg, LPCWSTR id, LPCWSTR impl, ULONG flags) {
  return bcrypt<decltype(&::BCryptOpenAlgorithmProvider)>("BCryptOpenAlgorithmProvider", alg, id, impl,
                                                          flags);
}
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* h, PUCHAR obj, ULONG objLen,
                          PUCHAR secret, ULONG secretLen, ULONG flags) {
  return bcrypt<decltype(&::BCryptCreateHash)>("BCryptCreateHash", alg, h, obj, objLen, secret, secretLen,
                                               flags);
}
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE h) {
  return bcrypt<decltype(&::BCryptDestroyHash)>("BCryptDestroyHash", h);
}
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE h, PUCHAR in, ULONG len, ULONG flags) {
  return bcrypt<decltype(&::BCryptHashData)>("BCryptHashData", h, in, len, flags);
}
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE h, PUCHAR out, ULONG len, ULONG flags) {
  return bcrypt<decltype(&::BCryptFinishHash)>("BCryptFinishHash", h, out, len, flags);
}

// Opening the algorithm provider is the expensive step; one handle serves every hash
// object for the life of the process.
BCRYPT_ALG_HANDLE provider(NTSTATUS* status) {
  static std::once_flag once;
  static BCRYPT_ALG_HANDLE alg = nullptr;
  static NTSTATUS openStatus = 0;
  std::call_once(once,
                 [] { openStatus = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0); });
  *status = openStatus;
  return openStatus >= 0 ? alg : nullptr;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  NTSTATUS status = 0;  // the first failure, or 0
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  NTSTATUS st = 0;
  BCRYPT_ALG_HANDLE alg = provider(&st);
  if (alg == nullptr) {
    impl_->status = st < 0 ? st : static_cast<NTSTATUS>(0xC0000001L);
    return;
  }
  // Since Windows 7 the provider manages the hash object's memory itself.
  st = BCryptCreateHash(alg, &impl_->h, nullptr, 0, nullptr, 0, 0);
  if (st < 0) impl_->status = st;
}

Sha256::~Sha256() {
  if (impl_->h != nullptr) BCryptDestroyHash(impl_->h);
}

void Sha256::Update(const void* data, size_t n) {
  const auto* p = static_cast<const UCHAR*>(data);
  while (impl_->status >= 0 && impl_->h != nullptr && n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    NTSTATUS st = BCryptHashData(impl_->h, const_cast<UCHAR*>(p), chunk, 0);
    if (st < 0) impl_->status = st;
    p += chunk;
    n -= chunk;
  }
}

base::Result<Digest> Sha256::Final() {
  Digest d{};
  if (impl_->status >= 0 && impl_->h != nullptr) {
    NTSTATUS st = BCryptFinishHash(impl_->h, d.data(), static_cast<ULONG>(d.size()), 0);
    if (st >= 0) return d;
    impl_->status = st;
  }
  return base::Errorf("sha256: bcrypt status 0x%x", static_cast<uint32_t>(impl_->status));
}

}  // namespace hash
