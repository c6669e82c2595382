// The records byte for byte: every offset of the 64-bit layouts, the 32-bit layouts of
// the same structures, the GUID texts in memory order and the builder's rules.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "killswitch/records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A record of size zero bytes with the given little-endian values put in place: the
// comparison against it checks every offset, padding included.
struct Expect {
  Bytes b;
  explicit Expect(size_t size) : b(size, 0) {}
  // Writes the low bytes of the value, lowest first: 0x03040506 at offset 4 with width 4 puts 06
  // 05 04 03 into bytes 4 to 7. The record keeps its size; an offset past the end throws, so a
  // wrong expectation cannot make it grow.
  Expect& at(size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; i++) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Expect& guid(size_t off, const killswitch::Guid& g) {
    for (size_t i = 0; i < 16; i++) b.at(off + i) = g.b[i];
    return *this;
  }
};

// Three different GUIDs, so that two key fields swapped by an encoder cannot compare equal.
const killswitch::Guid kA = killswitch::MustGUID("00112233-4455-6677-8899-aabbccddeeff");
const killswitch::Guid kB = killswitch::MustGUID("10203040-5060-7080-90a0-b0c0d0e0f001");
const killswitch::Guid kC = killswitch::MustGUID("f0e0d0c0-b0a0-9080-7060-504030201000");
// No byte occurs twice, so a shifted or reversed pointer shows up. In the 32-bit layouts only the
// low half, 0x55667788, may appear.
constexpr uint64_t kName = 0x1122334455667788;
constexpr uint64_t kConds = 0x0102030405060708;

TEST(Guid, MemoryOrderOfTheTextForms) {
  // The first three groups are stored as little-endian numbers and the last two byte by byte as
  // written: "b3a7d2e1" becomes e1 d2 a7 b3, "9c4f" becomes 4f 9c, but "8e15" stays 8e 15.
  const Bytes want = {0xe1, 0xd2, 0xa7, 0xb3, 0x4f, 0x9c, 0x86, 0x4a,
                      0x8e, 0x15, 0x2d, 0x6f, 0x0c, 0x7a, 0x9b, 0x41};
  killswitch::Guid g = killswitch::MustGUID("b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b41");
  EXPECT_EQ(Bytes(g.b.begin(), g.b.end()), want);
  EXPECT_EQ(killswitch::MustGUID("B3A7D2E1-9C4F-4A86-8E15-2D6F0C7A9B41"), g);
  EXPECT_EQ(killswitch::MustGUID("b3a7-d2e19c4f4a86-8e15-2d6f0c7a9b4-1"), g)
      << "dashes elsewhere, still four";
  EXPECT_EQ(g.String(), "b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b41");
  // The platform parser reads the same constants to the same bytes.
  EXPECT_EQ(killswitch::mustPlatformGUID("b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b41"), g);
  EXPECT_EQ(killswitch::mustPlatformGUID("5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5c"),
            killswitch::MustGUID("5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5c"));
}

// A constant needs 36 characters, four of them dashes, and hex digits for the rest. A bad one
// throws instead of giving a zero GUID, and the message repeats the text so that the constant can
// be found.
TEST(Guid, MalformedConstantsAreProgrammingErrors) {
  for (const char* bad : {
           "b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b4-",   // 36 characters, five dashes
           "b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b4",    // 35
           "b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b411",  // 37
           "g3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b41",   // not hex
           "",
       }) {
    try {
      (void)killswitch::MustGUID(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const killswitch::ProgrammingError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("wfp_add: bad GUID ") + bad);
    }
  }
  try {
    (void)killswitch::mustPlatformGUID("5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5");
    ADD_FAILURE() << "accepted a short GUID";
  } catch (const killswitch::ProgrammingError& e) {
    // This parser adds a reason of its own whose wording is the platform's, so only the start is
    // fixed and the rest must merely not be empty.
    std::string prefix = "wfp_cleanup: invalid GUID 5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5: ";
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "the parser's error follows";
  }
}

TEST(CLayout, AlignsEachValueAndPadsToTheLargestAlignment) {
  killswitch::CLayout l = killswitch::newCLayout(8);
  // The alignment starts at 4 before anything is placed and rises only when a wider value is
  // added.
  EXPECT_EQ(l.maxAlign, 4u);
  l.u16(0x0102);
  l.u32(0x03040506);  // aligned to 4
  EXPECT_EQ(l.off(), 8u);
  l.u16(0x0708);
  l.u64(0x1112131415161718);  // aligned to 8
  EXPECT_EQ(l.maxAlign, 8u);
  l.u16(0x2122);
  // The second 16-bit value ends at 10, so the 64-bit one moves up to 16. The last value ends at
  // 26, and the total is padded to the next multiple of 8, which is 32.
  EXPECT_EQ(l.bytes(), (Expect(32)
                            .at(0, 0x0102, 2)
                            .at(4, 0x03040506, 4)
                            .at(8, 0x0708, 2)
                            .at(16, 0x1112131415161718, 8)
                            .at(24, 0x2122, 2)
                            .b));

  killswitch::CLayout p4 = killswitch::newCLayout(4);
  p4.u16(1);
  p4.pointer(0xAABBCCDD11223344);  // 4 wide, the low half
  // A value is a 4-byte type tag followed by its data. With 4-byte pointers the tag lies at 8 and
  // the data at 12, with no gap between them.
  p4.value(killswitch::kFwpUint32, 9);
  EXPECT_EQ(p4.bytes(), (Expect(16).at(0, 1, 2).at(4, 0x11223344, 4).at(8, 3, 4).at(12, 9, 4).b));
  EXPECT_EQ(p4.maxAlign, 4u);
}

TEST(CLayout, OtherPointerSizesAreProgrammingErrors) {
  for (int size : {0, 2, 16}) {
    try {
      (void)killswitch::newCLayout(size);
      ADD_FAILURE() << "accepted pointer size " << size;
    } catch (const killswitch::ProgrammingError& e) {
      EXPECT_EQ(std::string(e.what()), "wfp_add_layout: pointer size " + std::to_string(size));
    }
  }
}

TEST(Records, SessionLayouts) {
  // Flags come before the timeout. They follow a 16-byte key and two pointers, which puts them at
  // 16 + 2 * 8 = 32 here and at 16 + 2 * 4 = 24 in the 32-bit form.
  EXPECT_EQ(killswitch::EncodeSession(8, 0x01020304, 5000),
            Expect(72).at(32, 0x01020304, 4).at(36, 5000, 4).b);
  EXPECT_EQ(killswitch::EncodeSession(4, 1, 5000), Expect(48).at(24, 1, 4).at(28, 5000, 4).b);
}

TEST(Records, SubLayerLayouts) {
  // The weight is a 16-bit field near the end: it ends at 66 and the record is padded to 72, while
  // the 32-bit form ends at 42 and is padded to 44.
  EXPECT_EQ(killswitch::EncodeSubLayer(8, kName, 0xFFFF, kA),
            Expect(72).guid(0, kA).at(16, kName, 8).at(64, 0xFFFF, 2).b);
  EXPECT_EQ(killswitch::EncodeSubLayer(4, kName, 0x1234, kA),
            Expect(44).guid(0, kA).at(16, kName & 0xFFFFFFFF, 4).at(40, 0x1234, 2).b);
}

TEST(Records, FlagsConditionLayouts) {
  // The flags value has its top bit set and is compared over the full 8 bytes of the data field,
  // so it must be widened with zeros and not sign-extended. The 8-byte data also moves the value
  // from 20 to 24.
  EXPECT_EQ(killswitch::EncodeFlagsCondition(8, killswitch::kFwpMatchFlagsAllSet, 0x80000001, kB),
            Expect(40).guid(0, kB).at(16, 6, 4).at(24, killswitch::kFwpUint32, 4).at(32, 0x80000001, 8).b);
  EXPECT_EQ(killswitch::EncodeFlagsCondition(4, killswitch::kFwpMatchFlagsAllSet, 1, kB),
            Expect(28).guid(0, kB).at(16, 6, 4).at(20, killswitch::kFwpUint32, 4).at(24, 1, 4).b);
}

TEST(Records, FilterLayouts) {
  killswitch::FilterDesc d;
  d.key = kA;
  d.name = kName;
  d.layer = kB;
  d.subLayer = kC;
  d.weight = 13;
  d.numConditions = 1;
  d.conditions = kConds;
  d.flags = 0x5;  // never set in use; here it shows where the field lies
  // The two actions give records that differ in the action field alone; everything else must stay
  // in place.
  for (bool permit : {true, false}) {
    d.permit = permit;
    uint32_t action = permit ? killswitch::kFwpActionPermit : killswitch::kFwpActionBlock;
    // The weight is stored as an 8-bit value in a wider data field, whose other bytes must be
    // zero. Fields that the description does not set, such as the provider, are expected as zeros
    // because the comparison covers the whole record.
    EXPECT_EQ(killswitch::EncodeFilter(8, d), Expect(200)
                                                  .guid(0, kA)
                                                  .at(16, kName, 8)
                                                  .at(32, 0x5, 4)
                                                  .guid(64, kB)
                                                  .guid(80, kC)
                                                  .at(96, killswitch::kFwpUint8, 4)
                                                  .at(104, 13, 8)
                                                  .at(112, 1, 4)
                                                  .at(120, kConds, 8)
                                                  .at(128, action, 4)
                                                  .b)
        << "permit " << permit;
    EXPECT_EQ(killswitch::EncodeFilter(4, d), Expect(152)
                                                  .guid(0, kA)
                                                  .at(16, kName & 0xFFFFFFFF, 4)
                                                  .at(24, 0x5, 4)
                                                  .guid(40, kB)
                                                  .guid(56, kC)
                                                  .at(72, killswitch::kFwpUint8, 4)
                                                  .at(76, 13, 4)
                                                  .at(80, 1, 4)
                                                  .at(84, kConds & 0xFFFFFFFF, 4)
                                                  .at(88, action, 4)
                                                  .b)
        << "permit " << permit;
  }
}

TEST(Records, CompiledSessionRecordHasTheSessionLayout) {
  // The structure compiled into the program must agree with the hand-built 64-bit record, so these
  // figures hold for a build with 8-byte pointers. Offsets 32 and 36 are the ones the session test
  // above checks in the encoded bytes.
  EXPECT_EQ(sizeof(killswitch::FwpmSession0), killswitch::EncodeSession(8, 0, 0).size());
  EXPECT_EQ(offsetof(killswitch::FwpmSession0, TxnWaitTimeoutInMSec), 36u);
  EXPECT_EQ(offsetof(killswitch::FwpmSession0, Flags), 32u);
  EXPECT_EQ(offsetof(killswitch::FwpmSession0, Sid), 48u);
  EXPECT_EQ(offsetof(killswitch::FwpmSession0, KernelMode), 64u);
}

}  // namespace
