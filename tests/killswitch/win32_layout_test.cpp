// The encoded records against the compiler's own layout of the same structures (the
// toolchain's declarations), field by field: what the engine is handed is what a
// compiled caller would hand it.
#include <windows.h>
// After windows.h.
#include <fwpmtypes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "killswitch/records.h"

namespace {

// Three different keys, so that two exchanged key fields in a record show up as different bytes.
const killswitch::Guid kA = killswitch::MustGUID("00112233-4455-6677-8899-aabbccddeeff");
const killswitch::Guid kB = killswitch::MustGUID("10203040-5060-7080-90a0-b0c0d0e0f001");
const killswitch::Guid kC = killswitch::MustGUID("f0e0d0c0-b0a0-9080-7060-504030201000");

GUID toGUID(const killswitch::Guid& g) {
  GUID out;
  // A plain copy without reordering: b must already hold the bytes in the order a GUID has in
  // memory.
  std::memcpy(&out, g.b.data(), 16);
  return out;
}

// The copy takes the whole object with its padding, so a field at a wrong offset and a wrong total
// size both show up when the vectors are compared.
template <class T>
std::vector<uint8_t> bytesOf(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Records zeroed first, so that their padding compares as the encoder's zero padding.
template <class T>
T zeroed() {
  T v;
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  return v;
}

TEST(CompiledLayout, SessionMatches) {
  auto s = zeroed<FWPM_SESSION0>();
  s.flags = 1;
  s.txnWaitTimeoutInMSec = 5000;
  EXPECT_EQ(bytesOf(s), killswitch::EncodeSession(8, 1, 5000));
}

TEST(CompiledLayout, SubLayerMatches) {
  // An array and not a literal, because the structure's name member points to writable characters.
  // Both sides get the address of this same array, so the pointer fields can be equal.
  wchar_t name[] = L"n";
  auto s = zeroed<FWPM_SUBLAYER0>();
  s.subLayerKey = toGUID(kA);
  s.displayData.name = name;
  s.weight = 0xFFFF;
  EXPECT_EQ(bytesOf(s), killswitch::EncodeSubLayer(8, killswitch::Addr(name), 0xFFFF, kA));
}

TEST(CompiledLayout, ConditionMatches) {
  auto c = zeroed<FWPM_FILTER_CONDITION0>();
  c.fieldKey = toGUID(kB);
  // The toolchain's constants are used on this side and the program's own values on the other, so
  // the comparison also checks the numbers themselves.
  c.matchType = FWP_MATCH_FLAGS_ALL_SET;
  c.conditionValue.type = FWP_UINT32;
  c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  EXPECT_EQ(bytesOf(c), killswitch::EncodeFlagsCondition(8, killswitch::kFwpMatchFlagsAllSet, 1, kB));
}

TEST(CompiledLayout, FilterMatches) {
  wchar_t name[] = L"n";
  // It stays zeroed because only its address goes into the filter record.
  auto cond = zeroed<FWPM_FILTER_CONDITION0>();
  // Both actions are compared, since a single run would leave one of the two action codes
  // unchecked.
  for (bool permit : {false, true}) {
    auto f = zeroed<FWPM_FILTER0>();
    f.filterKey = toGUID(kA);
    f.displayData.name = name;
    f.layerKey = toGUID(kB);
    f.subLayerKey = toGUID(kC);
    f.weight.type = FWP_UINT8;
    // Only one byte of the value is set. The rest of it is zero from zeroed(), and the encoder has
    // to leave it zero as well.
    f.weight.uint8 = 13;
    f.numFilterConditions = 1;
    f.filterCondition = &cond;
    f.action.type = permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;

    killswitch::FilterDesc d;
    d.key = kA;
    d.name = killswitch::Addr(name);
    d.layer = kB;
    d.subLayer = kC;
    d.weight = 13;
    d.permit = permit;
    d.numConditions = 1;
    d.conditions = killswitch::Addr(&cond);
    EXPECT_EQ(bytesOf(f), killswitch::EncodeFilter(8, d)) << "permit " << permit;
  }
  // filterId is zero on both sides above, so equal bytes say nothing about where it lies; its
  // offset needs this check of its own.
  EXPECT_EQ(offsetof(FWPM_FILTER0, subLayerKey), killswitch::kFilterSubLayerOffset);
  EXPECT_EQ(offsetof(FWPM_FILTER0, filterId), killswitch::kFilterIdOffset);
  EXPECT_EQ(sizeof(FWPM_FILTER0), killswitch::kFilterRecordSize);
}

}  // namespace
