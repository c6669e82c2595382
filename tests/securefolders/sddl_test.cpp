// The admin-only DACL test: protected flags, allow-only, not inherited, admin
// trustees, nothing between or after the ACEs.
#include "securefolders/sddl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AdminOnlySDDL, Grammar) {
  struct Case {
    std::string sddl;
    bool want;
  } cases[] = {
      // Accepted.
      {"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"D:P(A;;FA;;;sy)", true},
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", true},  // kLockFileSDDL itself
      {"D:PAR(A;;0x1f01ff;;;S-1-5-18)(A;;FA;;;s-1-5-32-544)", true},
      {"O:BAG:SYD:P(A;;FA;;;BA)", true},             // owner and group before the DACL
      {"D:P(A;;FA;;;SY)S:AI(AU;SA;FA;;;WD)", true},  // the SACL is not part of the DACL
      {"  D:P(A;;FA;;;SY)\n\t", true},               // white space around it
      {"\u00a0D:P(A;;FA;;;SY)\u3000", true},         // Unicode spaces too
      {"D:P(A;;GA;;;BA)", true},                     // the mask is not examined
      {"D:IPRA(A;;FA;;;SY)", true},                  // flags in any order
      // Rejected: the listed forms.
      {"D:(A;;FA;;;SY)", false},               // not protected
      {"D:P(A;ID;FA;;;SY)", false},            // inherited
      {"D:P(A;OICIID;FA;;;SY)", false},        // inherited, among other flags
      {"D:P(A;;FA;;;SY)(A;;FA;;;BU)", false},  // another trustee
      {"D:P(D;;FA;;;WD)(A;;FA;;;SY)", false},  // a deny ACE
      {"D:P", false},                          // no ACE
      // Rejected: other grammar.
      {"", false},
      {"O:BA", false},              // no DACL
      {"d:P(A;;FA;;;SY)", false},   // "D:" is case-sensitive
      {"D:AI(A;;FA;;;SY)", false},  // flags without P
      {"D:PX(A;;FA;;;SY)", false},  // a flag letter outside PAIR
      {"D:p(A;;FA;;;SY)", false},
      {"D:P (A;;FA;;;SY)", false},              // a space among the flags
      {"D:P(A;;FA;;;SY) ", true},               // trailing space is trimmed
      {"D:P(A;;FA;;;SY)x", false},              // text after the ACEs
      {"D:P(A;;FA;;;SY) (A;;FA;;;BA)", false},  // text between the ACEs
      {"D:P(A;;FA;;;SY", false},                // unclosed
      {"D:P(A;;FA;;SY)", false},                // five fields
      {"D:P(A;;FA;;;SY;)", false},              // seven fields
      {"D:P(a;;FA;;;SY)", false},               // the type is exact
      {"D:P(OA;;FA;;;SY)", false},              // object allow is not plain allow
      {"D:P(A;;FA;;;WD)", false},               // Everyone
      {"D:P(A;;FA;;;S-1-5-32-545)", false},     // Users by SID
      {"D:P(A;;FA;;;S-1-5-180)", false},        // a prefix of nothing
      {"D:P(A;;FA;;;)", false},                 // no trustee
      {"D:P()", false},
      {"D:P(A;;FA;;;SY)S:P(D;;FA;;;WD)", true},    // a SACL after "S:" is cut off
      {"S:(AU;SA;FA;;;WD)D:P(A;;FA;;;SY)", true},  // SACL first, DACL after
      {"D:P(A;;FA;;;S-1-5-18)S:", true},
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)D:P(A;;FA;;;WD)", false},  // only the first "D:" starts the DACL
  };
  for (const auto& c : cases) EXPECT_EQ(securefolders::AdminOnlySDDL(c.sddl), c.want) << c.sddl;
}

TEST(AdminOnlySDDL, LengthCapAfterTrimming) {
  // Exactly 1024 bytes after trimming passes; one more does not.
  std::string exact = "D:P(A;;0x" + std::string(1024 - 16, '0') + "1;;;SY)";
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_TRUE(securefolders::AdminOnlySDDL("  " + exact + "\n"));
  EXPECT_FALSE(securefolders::AdminOnlySDDL(exact.substr(0, 9) + "0" + exact.substr(9)));
}

}  // namespace
