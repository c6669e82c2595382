// The C records the Windows Filtering Platform's management API takes, built byte by
// byte for a given pointer size (so the 32-bit layouts can be checked on any host), the
// GUIDs of the text constants and the platform values the records carry.
//
// Records hold addresses of other buffers (names, conditions): the caller keeps those
// buffers, and the record bytes themselves, alive until the API call has returned.
//
//   std::u16string name = killswitch::DisplayName(u"...");
//   auto rec = killswitch::EncodeSubLayer(8, killswitch::Addr(name.c_str()), 0xFFFF, key);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace killswitch {

// A GUID as it stands in memory: Data1 and the next two fields little-endian, the last
// eight bytes as written in the text.
struct Guid {
  std::array<uint8_t, 16> b{};
  bool operator==(const Guid& o) const { return b == o.b; }
  bool operator!=(const Guid& o) const { return b != o.b; }
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string String() const;
};

// A constant the program got wrong (a malformed GUID text, a pointer size other than 4
// or 8). Thrown, never returned: the kill-switch entry points contain it so that it
// never stops an install.
class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Values of the platform the records use.
inline constexpr uint32_t kFwpEmpty = 0;
inline constexpr uint32_t kFwpUint8 = 1;
inline constexpr uint32_t kFwpUint32 = 3;
inline constexpr uint32_t kFwpActionBlock = 0x1001;
inline constexpr uint32_t kFwpActionPermit = 0x1002;
inline constexpr uint32_t kFwpMatchFlagsAllSet = 6;
inline constexpr uint32_t kFwpConditionFlagIsLoopback = 1;
inline constexpr uint32_t kSessionFlagDynamic = 1;  // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr uint32_t kRpcAuthnDefault = 0xFFFFFFFF;
inline constexpr uint32_t kTxnWaitMillis = 5000;
inline constexpr uint32_t kErrSubLayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
inline constexpr uint32_t kErrFilterNotFound = 0x80320003;    // FWP_E_FILTER_NOT_FOUND

// Layer and condition-field keys (the published values; the mingw headers lack them).
inline constexpr std::string_view kLayerAleAuthConnectV4 = "c38d57d1-05a7-4c33-904f-7fbceee60e82";
inline constexpr std::string_view kLayerAleAuthConnectV6 = "4a72393b-319f-44bc-84c3-ba54dcb3b6b4";
inline constexpr std::string_view kLayerAleAuthRecvAcceptV4 = "e1cd9fe7-f4b5-4273-96c0-592e487b8650";
inline constexpr std::string_view kLayerAleAuthRecvAcceptV6 = "a3b42c97-9f04-4672-b87e-cee9c483257f";
inline constexpr std::string_view kConditionFlags = "632ce23b-5167-435c-86d7-e903684aa80c";

// The fixed 64-bit FWPM_FILTER0 numbers used when reading filters back.
inline constexpr size_t kFilterRecordSize = 200;
inline constexpr size_t kFilterSubLayerOffset = 80;
inline constexpr size_t kFilterIdOffset = 176;

// The layout builder: appends little-endian values under the C alignment rules of a
// pointer size of 4 or 8.
class CLayout {
 public:
  // Throws ProgrammingError "wfp_add_layout: pointer size %d" for any other size.
  explicit CLayout(int ptrSize);

  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void pointer(uint64_t addr);  // ptr wide; a 4-byte pointer keeps the low half
  void guid(const Guid& g);
  // An FWP_VALUE0 / FWP_CONDITION_VALUE0: the 32-bit type and a pointer-wide payload.
  void value(uint32_t type, uint64_t payload);
  size_t off() const { return b.size(); }
  // The record, padded to a multiple of maxAlign.
  std::vector<uint8_t> bytes() const;

  int ptr;
  std::vector<uint8_t> b;
  size_t maxAlign = 4;

 private:
  void align(size_t a);
  void le(uint64_t v, size_t width);
};

CLayout newCLayout(int ptrSize);

// The GUID of a 36-character text that leaves 32 hex digits once every "-" is removed
// (either case); anything else throws ProgrammingError "wfp_add: bad GUID <text>".
Guid MustGUID(std::string_view text);
// The GUID of "{" + text + "}" read by the platform's GUID parser; a failure throws
// ProgrammingError "wfp_cleanup: invalid GUID <text>: <parser's error>".
Guid mustPlatformGUID(std::string_view text);

// An address as the records carry it.
uint64_t Addr(const void* p);

// FWPM_SESSION0 with the given flags and transaction wait, everything else zero.
std::vector<uint8_t> EncodeSession(int ptrSize, uint32_t flags, uint32_t txnWaitMillis);
// FWPM_SUBLAYER0: the key, the name (a NUL-terminated UTF-16 string) and the weight;
// no flags, no provider.
std::vector<uint8_t> EncodeSubLayer(int ptrSize, uint64_t name, uint16_t weight, const Guid& key);
// FWPM_FILTER_CONDITION0 testing a 32-bit flags value (FWP_UINT32).
std::vector<uint8_t> EncodeFlagsCondition(int ptrSize, uint32_t matchType, uint32_t flags,
                                          const Guid& fieldKey);

// What one filter record is built from.
struct FilterDesc {
  Guid key;
  uint64_t name = 0;  // NUL-terminated UTF-16
  Guid layer;
  Guid subLayer;
  uint8_t weight = 0;  // FWP_UINT8
  bool permit = false;
  uint32_t numConditions = 0;
  uint64_t conditions = 0;  // the encoded condition records, or 0
  uint32_t flags = 0;
};
// FWPM_FILTER0 of the description; the engine assigns the id.
std::vector<uint8_t> EncodeFilter(int ptrSize, const FilterDesc& d);

// FwpmSession0: the 64-bit FWPM_SESSION0 as a compiled record, used all zero by the
// clean-up pass (no flags, the engine's default transaction wait).
struct FwpmDisplayData0 {
  uint64_t Name = 0;
  uint64_t Description = 0;
};
struct FwpmSession0 {
  Guid SessionKey;
  FwpmDisplayData0 DisplayData;
  uint32_t Flags = 0;
  uint32_t TxnWaitTimeoutInMSec = 0;
  uint32_t ProcessId = 0;
  uint64_t Sid = 0;
  uint64_t Username = 0;
  uint32_t KernelMode = 0;
};
static_assert(sizeof(FwpmSession0) == 72, "the 64-bit FWPM_SESSION0 is 72 bytes");

// "(hr=%d)" of a status: always the signed 32-bit value.
int32_t HR(uint32_t status);

}  // namespace killswitch
