// Level names: any letter case, the empty name, and names that are no level.
#include "shared/logging/level.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using shared::logging::Level;

// Letter case is ignored on reading, but LevelName writes lower case: "dPanic" is accepted and
// comes back as "dpanic".
TEST(LevelNames, AnyLetterCaseAndEmptyMeansInfo) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},   {"Debug", Level::kDebug},
      {"info", Level::kInfo},   {"", Level::kInfo},         {"WARN", Level::kWarn},
      {"error", Level::kError}, {"dPanic", Level::kDPanic}, {"panic", Level::kPanic},
      {"Fatal", Level::kFatal}};
  for (const auto& [text, want] : cases) {
    auto level = shared::logging::ParseLevel(text);
    // Stops the test before the result is dereferenced, which needs a value to be there.
    ASSERT_TRUE(level) << text;
    EXPECT_EQ(*level, want) << text;
  }
  EXPECT_EQ(shared::logging::LevelName(Level::kDPanic), "dpanic");
  EXPECT_EQ(shared::logging::LevelName(Level::kDebug), "debug");
}

TEST(LevelNames, UnknownNameIsAnError) {
  auto level = shared::logging::ParseLevel("verbose");
  ASSERT_FALSE(level);
  // The message quotes the rejected name, so a bad setting can be found from the error alone.
  EXPECT_EQ(level.error().message(), "unrecognized level: \"verbose\"");
}

}  // namespace
