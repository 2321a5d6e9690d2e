// Loading logging.json: the working directory, then config/, the environment
// over both, and documents that fail.
#include <gtest/gtest.h>

#include "../config/scoped.h"
#include "scoped_env.h"
#include "shared/logging/logging_config.h"
#include "temp_dir.h"

namespace shared::logging {
namespace {

using testing_support::ScopedCwd;
using testing_support::WriteFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Checks how level names parse, then how LoadLoggingConfig builds a configuration from real files
// and variables. The fixture gives each loading test a fresh temporary directory as its working
// directory. A test writes logging.json there, sets variables through ScopedEnv objects that last
// until its end, and loads. Some tests load again after changing a file or a variable, and expect
// the second result to reflect the change.
TEST(LevelTest, NamesInAnyCase) {
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},   {"Debug", Level::kDebug},
      {"info", Level::kInfo},   {"", Level::kInfo},         {"WARN", Level::kWarn},
      {"error", Level::kError}, {"dPanic", Level::kDPanic}, {"panic", Level::kPanic},
      {"Fatal", Level::kFatal},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseLevel(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unrecognized level: \"verbose\"");
  // Names come back in lower case, although parsing takes "dPanic" as well.
  EXPECT_EQ(LevelName(Level::kDPanic), "dpanic");
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
}

class LoggingLoadTest : public ::testing::Test {
 protected:
  // Must stay above cwd_, which is initialized from its path. Members are destroyed in reverse
  // order, so cwd_ goes first.
  TempDir wd_;
  ScopedCwd cwd_{wd_.path()};
  // With no prefix value, the variables set below have names that begin with a bare underscore, as
  // in _LEVEL.
  ScopedEnv prefix_{"CONFIG_ENV_PREFIX", std::nullopt};
};

TEST_F(LoggingLoadTest, WorkingDirectoryThenConfigFolder) {
  WriteFile(wd_ / "logging.json", R"({
    "level": "Debug", "development": true, "encoding": "json",
    "encoderConfig": {"timeKey": "ts", "levelEncoder": "capital", "lineEnding": ""},
    "outputPaths": ["stdout"], "errorOutputPaths": ["stderr"],
    "initialFields": {"host": "a1", "n": 3}
  })");
  // Read after the first document and merged into it: "json" becomes "console" and sampling is
  // added, while the level, keys and paths set above stay.
  WriteFile(wd_ / "config/logging.json",
            R"({"encoding": "console", "sampling": {"initial": 2, "thereafter": 3}})");
  auto cfg = LoadLoggingConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Level, Level::kDebug);
  EXPECT_TRUE(cfg->Development);
  EXPECT_EQ(cfg->Encoding, "console");
  EXPECT_EQ(cfg->EncoderConfig.TimeKey, "ts");
  EXPECT_EQ(cfg->EncoderConfig.EncodeLevel, "capital");
  EXPECT_FALSE(cfg->EncoderConfig.EncodeTime.has_value());  // absent, not empty
  EXPECT_EQ(cfg->EncoderConfig.LineEnding, "");
  EXPECT_EQ(cfg->OutputPaths, std::vector<std::string>{"stdout"});
  ASSERT_TRUE(cfg->Sampling.has_value());
  EXPECT_EQ(cfg->Sampling->Initial, 2);
  EXPECT_EQ(cfg->Sampling->Thereafter, 3);
  EXPECT_EQ(cfg->InitialFields.at("host").as_string(), "a1");
  EXPECT_EQ(cfg->InitialFields.at("n").as_int64(), 3);
}

TEST_F(LoggingLoadTest, EnvironmentOverridesTheDocument) {
  WriteFile(wd_ / "logging.json",
            R"({"level":"debug","encoding":"json","encoderConfig":{"timeKey":"ts"}})");
  ScopedEnv level("_LEVEL", "error");
  ScopedEnv enc("_Encoding", "console");
  ScopedEnv outs("_OUTPUTPATHS", "[stderr, /tmp/probe.log]");
  // Nested fields are reached by joining the names with an underscore.
  ScopedEnv key("_ENCODERCONFIG_TIMEKEY", "time");
  ScopedEnv encoder("_EncoderConfig_EncodeCaller", "short");
  ScopedEnv initial("_SAMPLING_INITIAL", "5");  // no sampling yet: no effect
  auto cfg = LoadLoggingConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Level, Level::kError);
  EXPECT_EQ(cfg->Encoding, "console");
  EXPECT_EQ(cfg->OutputPaths, (std::vector<std::string>{"stderr", "/tmp/probe.log"}));
  EXPECT_EQ(cfg->EncoderConfig.TimeKey, "time");
  EXPECT_EQ(cfg->EncoderConfig.EncodeCaller, "short");
  EXPECT_FALSE(cfg->Sampling.has_value());

  // Creates the sampling section, so _SAMPLING_INITIAL, still set from above, now has a place to
  // go: 5 comes from it and 7 from this value.
  ScopedEnv sampling("_SAMPLING", "{thereafter: 7}");
  auto sampled = LoadLoggingConfig();
  ASSERT_TRUE(sampled.has_value());
  ASSERT_TRUE(sampled->Sampling.has_value());
  EXPECT_EQ(sampled->Sampling->Initial, 5);
  EXPECT_EQ(sampled->Sampling->Thereafter, 7);
}

TEST_F(LoggingLoadTest, FailuresAndMissingDocument) {
  // No logging.json exists yet. That is no error: the load succeeds with an empty encoding and
  // level info.
  auto none = LoadLoggingConfig();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Encoding, "");
  EXPECT_EQ(none->Level, Level::kInfo);

  WriteFile(wd_ / "logging.json", R"({"level":"verbose"})");
  auto bad = LoadLoggingConfig();
  ASSERT_FALSE(bad.has_value());
  // Searches within the message, because the loader may add text around the parse error.
  EXPECT_NE(bad.error().message().find("unrecognized level: \"verbose\""), std::string::npos)
      << bad.error().message();

  WriteFile(wd_ / "logging.json", R"({"level":"info"})");
  // The document's own level is now valid, so the failure can come only from this variable.
  ScopedEnv level("_LEVEL", "loud");
  auto bad_env = LoadLoggingConfig();
  ASSERT_FALSE(bad_env.has_value());
  EXPECT_EQ(bad_env.error().message(), "unrecognized level: \"loud\"");
}

}  // namespace
}  // namespace shared::logging
