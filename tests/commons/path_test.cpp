// Lexical path cleaning and joining, as file paths use them.
#include "commons/path.h"

#include <gtest/gtest.h>

namespace commons {
namespace {

TEST(CleanPathTest, LexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},    {"/..", "/"},
      {"a/../..", ".."}, {"./a/./b/.", "a/b"}, {"/a/b/../../c", "/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "./x.json"), "x.json");
  EXPECT_EQ(JoinPath("/opt/p", "/etc/x.json"), "/opt/p/etc/x.json");
}

}  // namespace
}  // namespace commons
