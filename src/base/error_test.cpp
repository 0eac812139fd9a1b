/*
 * Tests that nested wrapping reads from the outermost context down to the innermost cause, that
 * formatting an Error matches What, and that Is matches sentinels by identity through wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

const Sentinel ErrThing{"thing went wrong"};
const Sentinel ErrOther{"other"};

TEST(Error, WrapReadsContextThenCause) {
  Error e = Wrap(Wrap(Error("disk full"), "write {}", "x"), "registry is corrupt ({})", "/p");
  EXPECT_EQ(e.What(), "registry is corrupt (/p): write x: disk full");
  EXPECT_EQ(fmt::format("{}", e), e.What());
}

TEST(Error, IsFindsSentinelThroughWrapping) {
  Error e = Wrap(Wrap(Error(ErrThing), "inner"), "outer");
  EXPECT_TRUE(Is(e, ErrThing));
  EXPECT_FALSE(Is(e, ErrOther));
  EXPECT_EQ(e.What(), "outer: inner: thing went wrong");
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Is(Error("thing went wrong"), ErrThing));
  // A custom message keeps the sentinel's identity, so Is still holds despite the different text.
  EXPECT_TRUE(Is(Error(ErrThing, "custom text"), ErrThing));
}

}  // namespace
}  // namespace vostrel::base
