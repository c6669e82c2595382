// The record builder and the GUID texts.
#include "killswitch/records.h"

#include <cstring>

#include "base/fmt.h"
#include "killswitch/platform.h"

namespace killswitch {

namespace {

// Serializes session, sublayer, condition and filter structures into byte vectors, and turns GUID
// text into memory-order bytes and back. Each Encode function starts a fresh CLayout and appends
// fields in declaration order; the order of the calls is the layout, since an offset is the number
// of bytes appended so far plus alignment padding. The builder also remembers the widest alignment
// used, from which bytes() works out the tail padding. Malformed GUID texts and wrong pointer
// sizes throw ProgrammingError.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Guid::String() const {
  static const char* hex = "0123456789abcdef";
  // Memory order back to text order: the first three fields are little-endian.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    // The table is its own inverse, so MustGUID uses the same one: for a text starting 4a72393b, b
    // begins 3b 39 72 4a, and order[0] = 3 picks 4a first.
    uint8_t v = b[static_cast<size_t>(order[i])];
    s += hex[v >> 4];
    s += hex[v & 15];
  }
  return s;
}

CLayout::CLayout(int ptrSize) : ptr(ptrSize) {
  // Later calls rely on this check: ptr serves as an alignment, and align(0) would divide by zero.
  if (ptrSize != 4 && ptrSize != 8)
    throw ProgrammingError(base::Sprintf("wfp_add_layout: pointer size %d", ptrSize));
}

CLayout newCLayout(int ptrSize) { return CLayout(ptrSize); }

void CLayout::align(size_t a) {
  while (b.size() % a != 0) b.push_back(0);
  // Only ever raised: a trailing 2-byte field must not shrink the padding that an earlier pointer
  // called for.
  if (a > maxAlign) maxAlign = a;
}

void CLayout::le(uint64_t v, size_t width) {
  for (size_t i = 0; i < width; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void CLayout::u16(uint16_t v) {
  align(2);
  le(v, 2);
}

void CLayout::u32(uint32_t v) {
  align(4);
  le(v, 4);
}

void CLayout::u64(uint64_t v) {
  align(8);
  le(v, 8);
}

void CLayout::pointer(uint64_t addr) {
  auto w = static_cast<size_t>(ptr);
  align(w);
  le(addr, w);
}

void CLayout::guid(const Guid& g) {
  align(4);
  b.insert(b.end(), g.b.begin(), g.b.end());
}

// Aligned before the type, not just before the payload, because the C struct takes its union's
// alignment: with 8-byte pointers it fills 16 bytes, 4 of type, 4 of padding and 8 of payload.
void CLayout::value(uint32_t type, uint64_t payload) {
  align(static_cast<size_t>(ptr));
  u32(type);
  pointer(payload);
}

std::vector<uint8_t> CLayout::bytes() const {
  std::vector<uint8_t> out = b;
  while (out.size() % maxAlign != 0) out.push_back(0);
  return out;
}

Guid MustGUID(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (char c : text) {
      if (c != '-') digits += c;
    }
  }
  // A text of the wrong length leaves digits empty and fails here too; past the throw, hexDigit
  // cannot hand -1 to the shifts below.
  bool ok = digits.size() == 32;
  for (char c : digits) ok = ok && hexDigit(c) >= 0;
  if (!ok) throw ProgrammingError("wfp_add: bad GUID " + std::string(text));
  uint8_t t[16];
  for (size_t i = 0; i < 16; i++)
    t[i] = static_cast<uint8_t>(hexDigit(digits[2 * i]) << 4 | hexDigit(digits[2 * i + 1]));
  Guid g;
  // Data1, Data2 and Data3 are stored little-endian; Data4 as written.
  const size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; i++) g.b[i] = t[order[i]];
  return g;
}

Guid mustPlatformGUID(std::string_view text) {
  Guid g;
  std::string err = platformParseGUID("{" + std::string(text) + "}", &g);
  if (!err.empty()) throw ProgrammingError("wfp_cleanup: invalid GUID " + std::string(text) + ": " + err);
  return g;
}

uint64_t Addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

int32_t HR(uint32_t status) {
  // Copies the bits instead of converting the value: 0x80320007 becomes -2144206841.
  int32_t v;
  std::memcpy(&v, &status, sizeof v);
  return v;
}

std::vector<uint8_t> EncodeSession(int ptrSize, uint32_t flags, uint32_t txnWaitMillis) {
  CLayout l(ptrSize);
  l.guid(Guid{});  // sessionKey: the engine assigns one
  l.pointer(0);    // displayData.name
  l.pointer(0);    // displayData.description
  l.u32(flags);
  l.u32(txnWaitMillis);
  l.u32(0);      // processId
  l.pointer(0);  // sid
  l.pointer(0);  // username
  l.u32(0);      // kernelMode
  return l.bytes();
}

std::vector<uint8_t> EncodeSubLayer(int ptrSize, uint64_t name, uint16_t weight, const Guid& key) {
  CLayout l(ptrSize);
  l.guid(key);
  l.pointer(name);
  l.pointer(0);  // displayData.description
  l.u32(0);      // flags: not persistent
  l.pointer(0);  // providerKey
  l.u32(0);      // providerData.size
  l.pointer(0);  // providerData.data
  l.u16(weight);
  return l.bytes();
}

std::vector<uint8_t> EncodeFlagsCondition(int ptrSize, uint32_t matchType, uint32_t flags,
                                          const Guid& fieldKey) {
  CLayout l(ptrSize);
  l.guid(fieldKey);
  l.u32(matchType);
  l.value(kFwpUint32, flags);
  return l.bytes();
}

// With ptrSize 8 the sub-layer key lands at offset 80, the filter id at 176 and the end at 200,
// matching the kFilter constants; a field added, dropped or moved here breaks that agreement.
std::vector<uint8_t> EncodeFilter(int ptrSize, const FilterDesc& d) {
  CLayout l(ptrSize);
  l.guid(d.key);
  l.pointer(d.name);
  l.pointer(0);  // displayData.description
  l.u32(d.flags);
  l.pointer(0);  // providerKey
  l.u32(0);      // providerData.size
  l.pointer(0);  // providerData.data
  l.guid(d.layer);
  l.guid(d.subLayer);
  l.value(kFwpUint8, d.weight);
  l.u32(d.numConditions);
  l.pointer(d.conditions);
  l.u32(d.permit ? kFwpActionPermit : kFwpActionBlock);
  l.guid(Guid{});  // action.filterType
  // rawContext (UINT64) / providerContextKey (GUID): a 16-byte union aligned to 8.
  l.u64(0);
  l.u64(0);
  l.pointer(0);           // reserved
  l.u64(0);               // filterId: the engine assigns it
  l.value(kFwpEmpty, 0);  // effectiveWeight
  return l.bytes();
}

}  // namespace killswitch
