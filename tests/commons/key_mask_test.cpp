// Keys as people see them: never more than the last four characters.
#include "commons/key_mask.h"

#include <gtest/gtest.h>

namespace commons {
namespace {

TEST(KeyMaskTest, ShowsAtMostTheLastFourCharacters) {
  EXPECT_EQ(MaskKey(""), "") << "an empty key stays visible as one";
  EXPECT_EQ(MaskKey("abcd"), "****");
  EXPECT_EQ(MaskKey("temp-key-1234"), "****1234");
}

}  // namespace
}  // namespace commons
