// Error values: identity, wrapping, typed lookup and joins as every caller relies on.
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/contain.h"
#include "base/fmt.h"

namespace {

// Tests must refer to this one object: Is compares identity, so another error with the same text
// does not match.
const base::Error ErrSentinel = base::New("sentinel");

// A typed error with data of its own. As finds it by type through layers of wrapping, and Count
// shows that the original node was reached.
struct HolderError : base::ErrorNode {
  explicit HolderError(int n) : Count(n) {}
  std::string message() const override { return base::Sprintf("%d holders", Count); }
  int Count;
};

// A null error stands for success and converts to false, so EXPECT_FALSE on an error elsewhere in
// these tests means that the call succeeded.
TEST(Error, SuccessIsNullAndPrintsNil) {
  base::Error ok = base::Error::success();
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "<nil>");
  EXPECT_TRUE(base::Is(ok, base::Error()));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  base::Error same = base::New("sentinel");
  EXPECT_FALSE(base::Is(same, ErrSentinel));
  EXPECT_TRUE(base::Is(ErrSentinel, ErrSentinel));
}

TEST(Error, ErrorfWrapsAndKeepsChainReachable) {
  base::Error typed = base::Make<HolderError>(2);
  base::Error inner = base::Errorf("lock %q: %w", "C:\\x", ErrSentinel);
  base::Error outer = base::Errorf("install: %w", base::Errorf("swap: %w", typed));
  // %q quotes and escapes its argument, so the single backslash of the path appears doubled in the
  // message.
  EXPECT_EQ(inner.message(), "lock \"C:\\\\x\": sentinel");
  EXPECT_TRUE(base::Is(inner, ErrSentinel));
  // The typed error lies two layers down, under "swap" and "install", and As must walk through
  // both to return it with its count of 2.
  auto h = base::As<HolderError>(outer);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Count, 2);
  EXPECT_EQ(outer.message(), "install: swap: 2 holders");
  // %v prints the text but does not wrap.
  EXPECT_FALSE(base::Is(base::Errorf("x: %v", ErrSentinel), ErrSentinel));
  // Several %w wrap all of them.
  base::Error both = base::Errorf("%w and %w", ErrSentinel, typed);
  EXPECT_TRUE(base::Is(both, ErrSentinel));
  EXPECT_TRUE(base::As<HolderError>(both));
  // Wrapping a success gives an error whose text carries a marker in place of the missing cause.
  EXPECT_EQ(base::Errorf("x: %w", base::Error()).message(), "x: %!w(<nil>)");
}

// Joining nothing but successes is itself a success. Otherwise the messages stand one to a line,
// and the null member in the middle leaves no empty line between them.
TEST(Error, JoinKeepsEveryMemberAndDropsSuccesses) {
  base::Error typed = base::Make<HolderError>(1);
  EXPECT_FALSE(base::Join(base::Error(), base::Error()));
  base::Error j = base::Join(ErrSentinel, base::Error(), base::Errorf("rollback: %w", typed));
  EXPECT_EQ(j.message(), "sentinel\nrollback: 1 holders");
  EXPECT_TRUE(base::Is(j, ErrSentinel));
  EXPECT_TRUE(base::As<HolderError>(j));
  EXPECT_FALSE(base::As<HolderError>(ErrSentinel));
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  base::Result<int> bad = ErrSentinel;
  EXPECT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrSentinel));
  EXPECT_THROW((void)bad.value(), std::logic_error);
  // A Result built from a null error would hold neither a value nor a failure, so the constructor
  // throws.
  EXPECT_THROW(base::Result<int>(base::Error()), std::logic_error);
}

}  // namespace

namespace {

// An escaped exception becomes an error that names the task; an ordinary outcome
// passes through untouched.
TEST(Contain, EscapedExceptionsBecomeErrorsNamingTheTask) {
  // The lambda names its return type because its body only throws and would otherwise be deduced
  // as void. Contain takes both kinds, as the next call shows.
  EXPECT_EQ(
      base::Contain("installer window", []() -> base::Error { throw std::runtime_error("device lost"); })
          .message(),
      "installer window: unexpected exception: device lost");
  EXPECT_EQ(base::Contain("demo driver", [] { throw 42; }).message(),
            "demo driver: unexpected exception of an unknown type");
  // An error that is returned rather than thrown comes back as the same object, without the task
  // name in front.
  EXPECT_EQ(base::Contain("uninstall", [] { return ErrSentinel; }), ErrSentinel);
  int ran = 0;
  // A callable that returns nothing and ends normally counts as success, and it is run exactly
  // once.
  EXPECT_FALSE(base::Contain("demo driver", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
