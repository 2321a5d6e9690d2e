// Error identity through copies and wraps, and the context's deadline.
#include "commons/error.h"

#include <gtest/gtest.h>

#include "commons/context.h"

namespace commons {
namespace {

// Identity runs one way, from a wrap to the error inside it: wrapped matches shared, but shared
// does not match wrapped. The lookalike has the same text and still differs, so callers must
// compare with a shared error, not a rebuilt one.
TEST(ErrorTest, IdentityFollowsCopiesAndWrapsNotEqualMessages) {
  const Error shared("connection is shut down");
  const Error copy = shared;
  const Error lookalike("connection is shut down");
  const Error wrapped = Error::Wrap("Auth: failed: connection is shut down", shared);

  EXPECT_TRUE(copy.Is(shared));
  EXPECT_FALSE(lookalike.Is(shared));
  EXPECT_TRUE(wrapped.Is(shared));
  EXPECT_FALSE(shared.Is(wrapped));
  EXPECT_EQ(wrapped.message(), "Auth: failed: connection is shut down");
}

TEST(ContextTest, DeadlineExpires) {
  // A negative timeout puts the deadline in the past, so no sleep is needed.
  const auto ctx = Context::WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(ctx.Expired());
  EXPECT_FALSE(Context::Background().Expired());
  EXPECT_TRUE(ErrDeadlineExceeded().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ErrDeadlineExceeded().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace commons
