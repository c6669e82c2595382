// The writable decision on a model of owner and DACL (Wine keeps no access lists):
// the owner rule, every ACE kind, every write-granting bit, and the refusals.
#include "deferdel/acl.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace {

using deferdel::Ace;
using deferdel::ObjectSecurity;

// The decision comes from the ObjectSecurity model, not from a real folder; this path is what the
// expected error messages name.
const std::string kPath = "C:\\Program Files\\Kestrova";
const std::string kUsers = "S-1-5-32-545";
const std::string kUser = "S-1-5-21-1-2-3-1001";
// An owner or grantee on this list does not make the folder user-writable. kUsers and kUser are
// left out of it, so the cases use them for everyone else.
const std::vector<std::string> kTrusted = {deferdel::kLocalSystemSID, deferdel::kAdministratorsSID,
                                           deferdel::kTrustedInstallerSID};

// The admin-only folder every install makes: SYSTEM and Administrators full control.
ObjectSecurity adminOnly() {
  ObjectSecurity s;
  s.owner = deferdel::kAdministratorsSID;
  // These two entries take indexes 0 and 1, so an entry appended by with() is number 2, the number
  // the expected messages carry.
  s.aces = {{deferdel::kAceAllowed, 0x3, 0x1F01FF, deferdel::kLocalSystemSID, {}},
            {deferdel::kAceAllowed, 0x3, 0x1F01FF, deferdel::kAdministratorsSID, {}}};
  return s;
}

// Appends one entry to the admin-only list, which by itself gives "not writable", so a different
// outcome comes from the extra entry alone.
ObjectSecurity with(Ace extra) {
  ObjectSecurity s = adminOnly();
  s.aces.push_back(std::move(extra));
  return s;
}

// An inherit-only entry (flag 0x08, as in 0x0B = 0x08 + 0x3) applies to children and not to the
// folder itself, so its write bits do not count. A callback entry counts as a grant without its
// condition being weighed. Denied, audit and type 7 entries grant nothing and are passed over
// without an error. Users modify is 0x1301BF, which holds write bits such as 0x2 and 0x10000; read
// and execute is 0x1200A9, made only of 0x100000, 0x20000, 0x80, 0x20, 0x8 and 0x1, none of which
// grants writing.
TEST(UserWritable, OwnerAndAceRules) {
  struct Case {
    std::string name;
    ObjectSecurity sec;
    bool writable;
  } cases[] = {
      {"admin-only", adminOnly(), false},
      {"owned by TrustedInstaller",
       [] {
         auto s = adminOnly();
         s.owner = deferdel::kTrustedInstallerSID;
         return s;
       }(),
       false},
      {"owned by a user",
       [] {
         // An owner can rewrite the DACL whatever the entries say, so a user as owner is enough.
         auto s = adminOnly();
         s.owner = kUser;
         return s;
       }(),
       true},
      {"null DACL",
       [] {
         auto s = adminOnly();
         // A null DACL lets everyone in, while a DACL that is present but empty lets nobody in.
         // Both have no entries, so this flag alone tells them apart.
         s.nullDACL = true;
         s.aces.clear();
         return s;
       }(),
       true},
      {"empty DACL",
       [] {
         auto s = adminOnly();
         s.aces.clear();
         return s;
       }(),
       false},
      {"Users modify", with({deferdel::kAceAllowed, 0x3, 0x1301BF, kUsers, {}}), true},
      {"Users read and execute", with({deferdel::kAceAllowed, 0x3, 0x1200A9, kUsers, {}}), false},
      {"Users write, inherit-only", with({deferdel::kAceAllowed, 0x0B, 0x1301BF, kUsers, {}}), false},
      {"Users write, callback", with({deferdel::kAceAllowedCallback, 0, 0x2, kUsers, {}}), true},
      {"Users write, callback inherit-only", with({deferdel::kAceAllowedCallback, 0x08, 0x2, kUsers, {}}),
       false},
      {"Users denied write", with({deferdel::kAceDenied, 0, 0x1F01FF, kUsers, {}}), false},
      {"audit", with({deferdel::kAceAudit, 0xC0, 0x1F01FF, kUsers, {}}), false},
      {"unknown type 7", with({7, 0, 0x1F01FF, kUsers, {}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = deferdel::userWritableFrom(kPath, c.sec, kTrusted);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, c.writable);
  }
}

// Each mask holds a single bit, so a bit that is missing from the check, or wrongly part of it,
// fails under its own trace.
TEST(UserWritable, EveryWriteGrantingBitAndNoOther) {
  struct Case {
    uint32_t mask;
    bool writable;
  } cases[] = {
      {0x00000002, true},   // FILE_WRITE_DATA / add file
      {0x00000004, true},   // FILE_APPEND_DATA / add subdirectory
      {0x00000010, true},   // FILE_WRITE_EA
      {0x00000040, true},   // FILE_DELETE_CHILD
      {0x00000100, true},   // FILE_WRITE_ATTRIBUTES
      {0x00010000, true},   // DELETE
      {0x00040000, true},   // WRITE_DAC
      {0x00080000, true},   // WRITE_OWNER
      {0x02000000, true},   // MAXIMUM_ALLOWED
      {0x10000000, true},   // GENERIC_ALL
      {0x40000000, true},   // GENERIC_WRITE
      {0x00000001, false},  // FILE_READ_DATA
      {0x00000008, false},  // FILE_READ_EA
      {0x00000020, false},  // FILE_EXECUTE / traverse
      {0x00000080, false},  // FILE_READ_ATTRIBUTES
      {0x00020000, false},  // READ_CONTROL
      {0x00100000, false},  // SYNCHRONIZE
      {0x01000000, false},  // ACCESS_SYSTEM_SECURITY
      {0x20000000, false},  // GENERIC_EXECUTE
      {0x80000000, false},  // GENERIC_READ
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%x", c.mask));
    auto w =
        deferdel::userWritableFrom(kPath, with({deferdel::kAceAllowed, 0, c.mask, kUsers, {}}), kTrusted);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, c.writable);
    // The same bit for a trusted SID grants nothing to anyone else.
    auto t = deferdel::userWritableFrom(
        kPath, with({deferdel::kAceAllowed, 0, c.mask, deferdel::kTrustedInstallerSID, {}}), kTrusted);
    ASSERT_TRUE(t);
    EXPECT_FALSE(*t);
  }
}

// A question that cannot be answered must come back as an error and never as "not writable". A
// failed read of the security data is wrapped with the path, while a failed SID lookup passes
// through unchanged. The last three cases carry only the read bit 0x1 and are still refused, so
// the entry's type decides there, not its mask.
TEST(UserWritable, WhatCannotBeProved) {
  base::Error boom = base::New("boom");
  struct Case {
    std::string name;
    base::Result<ObjectSecurity> sec;
    base::Result<std::vector<std::string>> trusted;
    std::string err;
  } cases[] = {
      {"unreadable", base::Error(boom), kTrusted, "read the ACL of C:\\Program Files\\Kestrova: boom"},
      {"trusted SIDs", adminOnly(), base::Error(base::New("sid: boom")), "sid: boom"},
      {"no owner",
       [] {
         // The owner is empty but no error is recorded, which is why the message ends in <nil>.
         auto s = adminOnly();
         s.owner.clear();
         return s;
       }(),
       kTrusted, "read the owner of C:\\Program Files\\Kestrova: <nil>"},
      {"owner unreadable",
       [&] {
         auto s = adminOnly();
         s.ownerErr = boom;
         return s;
       }(),
       kTrusted, "read the owner of C:\\Program Files\\Kestrova: boom"},
      {"DACL not present",
       [&] {
         auto s = adminOnly();
         s.daclErr = boom;
         return s;
       }(),
       kTrusted, "read the DACL of C:\\Program Files\\Kestrova: boom"},
      {"ACE unreadable", with({0, 0, 0, "", boom}), kTrusted,
       "read ACE 2 of C:\\Program Files\\Kestrova: boom"},
      {"compound", with({deferdel::kAceAllowedCompound, 0, 0x1, kUsers, {}}), kTrusted,
       "ACE 2 of C:\\Program Files\\Kestrova has type 4, which this check does not read"},
      {"object", with({deferdel::kAceAllowedObject, 0, 0x1, kUsers, {}}), kTrusted,
       "ACE 2 of C:\\Program Files\\Kestrova has type 5, which this check does not read"},
      {"callback object", with({deferdel::kAceAllowedCallbackObject, 0, 0x1, kUsers, {}}), kTrusted,
       "ACE 2 of C:\\Program Files\\Kestrova has type 11, which this check does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = deferdel::userWritableFrom(kPath, c.sec, c.trusted);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.err);
  }
}

TEST(UserWritable, TheOwnerDecidesBeforeTheDACLAndTheFirstGrantBeforeLaterACEs) {
  // A user owner is writable even when the DACL cannot be read.
  ObjectSecurity s = adminOnly();
  s.owner = kUser;
  s.daclErr = base::New("boom");
  auto w = deferdel::userWritableFrom(kPath, s, kTrusted);
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);

  // Entry 2 grants writing and entry 3 is an object entry, which is refused when it is reached.
  // The answer is true only because the walk stops at entry 2.
  s = with({deferdel::kAceAllowed, 0, 0x2, kUsers, {}});
  s.aces.push_back({deferdel::kAceAllowedObject, 0, 0x1, kUsers, {}});
  w = deferdel::userWritableFrom(kPath, s, kTrusted);
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
}

}  // namespace
