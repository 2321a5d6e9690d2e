// The two line formats, checked byte for byte where the format is fixed and
// decoded back where only the values matter.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <source_location>
#include <string>

#include "commons/json_writer.h"
#include "shared/config/describe.h"
#include "shared/config/util.h"
#include "shared/logging/encoder.h"
#include "shared/logging/logger.h"
#include "test_util.h"

namespace {

using shared::logging::Level;
using shared::logging::LoggingConfig;
namespace json = boost::json;

// Builds the text that the "full" caller encoder is expected to write, "file:line". The line
// number comes from the location itself, so a test captures one location, passes it to the write
// and hands the same object to this helper.
std::string Caller(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

TEST(LineFormat, ExampleJsonLineThroughTheProcessLogger) {
  logtest::MemoryLogger ml(logtest::ExampleConfig());
  // Keeps its own handle on the output, because the core moves into Installed on the next line
  // while the written text is still to be read.
  auto out = ml.out;
  logtest::Installed installed(std::move(ml.core));

  const auto here = std::source_location::current();
  // The location is passed explicitly, so the expected line number is that of the capture and not
  // of this call.
  shared::logging::Log().Debug("Probe: config path[/etc/probe]", here);

  EXPECT_EQ(out->Contents(),
            "{\"level\":\"DEBUG\",\"ts\":\"2017-09-14T10:21:33.123+0900\",\"caller\":\"" +
                Caller(here) + "\",\"msg\":\"Probe: config path[/etc/probe]\"}\n");
}

TEST(LineFormat, ExampleConsoleLine) {
  LoggingConfig config = logtest::ExampleConfig();
  config.Encoding = "console";
  logtest::MemoryLogger ml(config);
  const auto here = std::source_location::current();
  ml.core->Write(Level::kDebug, "Probe: config path[/etc/probe]", here);

  // The console order is time, level, caller, message with tabs between them, while the JSON line
  // above starts with the level and puts the time second.
  EXPECT_EQ(ml.out->Contents(), "2017-09-14T10:21:33.123+0900\tDEBUG\t" + Caller(here) +
                                    "\tProbe: config path[/etc/probe]\n");
}

// The fraction is cut to milliseconds, not rounded: 999999999 ns gives .999 and does not carry
// into the next second, and 5000000 ns is padded to .005. The offset of -(3 * 3600 + 30 * 60) =
// -12600 seconds moves 01:21:33 back to 21:51:33 of the day before, and a zero offset is written
// as Z.
TEST(LineFormat, Iso8601WritesZForUtcAndNegativeOffsets) {
  LoggingConfig config = logtest::ExampleConfig();
  config.Encoding = "console";
  // With the level, caller and message keys cleared, the time is the only part left, so the whole
  // line can be compared.
  config.EncoderConfig.LevelKey.clear();
  config.EncoderConfig.CallerKey.clear();
  config.EncoderConfig.MessageKey.clear();
  for (const auto& [time, want] : std::vector<std::pair<commons::Time, std::string>>{
           {{1505352093, 5000000, 0}, "2017-09-14T01:21:33.005Z\n"},
           {{1505352093, 999999999, -(3 * 3600 + 30 * 60)}, "2017-09-13T21:51:33.999-0330\n"}}) {
    logtest::MemoryLogger ml(config, [t = time] { return t; });
    ml.core->Write(Level::kInfo, "m", std::source_location::current());
    EXPECT_EQ(ml.out->Contents(), want);
  }
}

// Each encoder name, decoded back from the JSON line.
TEST(LineFormat, JsonEncoderChoices) {
  struct Case {
    // An absent name and an empty one are different cases and must stay apart: for the caller, the
    // empty name gives the short form and the absent one the full form.
    std::optional<std::string> level, time, caller;
    // Held as JSON values so that the kind of number is compared too: a floating-point value does
    // not equal an integer here, so "nanos" has to come back as an integer and "millis" as a
    // double.
    json::value want_level, want_time;
    bool short_caller;
  };
  const commons::Time t = logtest::ExampleTime();
  const std::vector<Case> cases = {
      {"capital", "iso8601", "full", "ERROR", "2017-09-14T10:21:33.123+0900", false},
      {"lowercase", "ISO8601", "short", "error", "2017-09-14T10:21:33.123+0900", true},
      {"capitalColor", "millis", "", "\x1b[31mERROR\x1b[0m", 1505352093123.4568, true},
      {"color", "nanos", "full", "\x1b[31merror\x1b[0m", int64_t{1505352093123456700}, false},
      {"", "epoch", "full", "error", 1505352093.1234567, false},
      // Absent names: lower-case level, integer nanoseconds, full caller.
      {std::nullopt, std::nullopt, std::nullopt, "error", int64_t{1505352093123456700}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.value_or("(absent)") + "/" + c.time.value_or("(absent)"));
    LoggingConfig config = logtest::ExampleConfig();
    // A stack trace on this error line would add a fifth member and break the count of four below.
    config.DisableStacktrace = true;
    config.EncoderConfig.EncodeLevel = c.level;
    config.EncoderConfig.EncodeTime = c.time;
    config.EncoderConfig.EncodeCaller = c.caller;
    logtest::MemoryLogger ml(config, [t] { return t; });
    const auto here = std::source_location::current();
    ml.core->Write(Level::kError, "boom", here);

    const std::string text = ml.out->Contents();
    ASSERT_EQ(text.back(), '\n');
    const json::value line = json::parse(text);
    EXPECT_EQ(line.at("level"), c.want_level);
    EXPECT_EQ(line.at("ts"), c.want_time);
    std::string want_caller = Caller(here);
    if (c.short_caller) {
      // Last directory and file name.
      const size_t last = want_caller.rfind('/');
      // Searching back from just before the last slash finds the one that precedes the directory,
      // and the + 1 drops it: "/x/shared/logging/format_test.cpp:9" becomes
      // "logging/format_test.cpp:9". With no earlier slash, npos + 1 wraps to 0 and the path is
      // kept whole.
      want_caller = want_caller.substr(want_caller.rfind('/', last - 1) + 1);
      EXPECT_EQ(want_caller, "logging/format_test.cpp:" + std::to_string(here.line()));
    }
    EXPECT_EQ(line.at("caller"), json::value(want_caller));
    EXPECT_EQ(line.at("msg"), "boom");
    EXPECT_EQ(line.as_object().size(), 4u);
  }
  // The escape character reaches the file escaped.
  LoggingConfig config = logtest::ExampleConfig();
  config.EncoderConfig.EncodeLevel = "color";
  logtest::MemoryLogger ml(config);
  ml.core->Write(Level::kInfo, "m", std::source_location::current());
  EXPECT_NE(ml.out->Contents().find("\"level\":\"\\u001b[34minfo\\u001b[0m\""), std::string::npos);
}

// Console parts, split at tabs: a part whose encoder is not named is left out.
TEST(LineFormat, ConsoleEncoderChoices) {
  struct Case {
    // Unlike in JSON, an absent name has no fallback here. In the second row the caller is
    // dropped, and the milliseconds 1505352093123.4568 appear as 1.5053520931234568e+12 because
    // the console form uses an exponent for numbers of that size.
    std::optional<std::string> level, time, caller;
    std::vector<std::string> want;  // "@" stands for the full caller
  };
  const std::vector<Case> cases = {
      {"capital", "iso8601", "full", {"2017-09-14T10:21:33.123+0900", "WARN", "@", "m"}},
      {"color", "millis", std::nullopt, {"1.5053520931234568e+12", "\x1b[33mwarn\x1b[0m", "m"}},
      {"lower", "seconds", std::nullopt, {"1.5053520931234567e+09", "warn", "m"}},
      {std::nullopt, "nanos", "full", {"1505352093123456700", "@", "m"}},
      {std::nullopt, std::nullopt, std::nullopt, {"m"}},
  };
  for (const auto& c : cases) {
    LoggingConfig config = logtest::ExampleConfig();
    config.Encoding = "console";
    config.EncoderConfig.EncodeLevel = c.level;
    config.EncoderConfig.EncodeTime = c.time;
    config.EncoderConfig.EncodeCaller = c.caller;
    logtest::MemoryLogger ml(config);
    const auto here = std::source_location::current();
    ml.core->Write(Level::kWarn, "m", here);
    std::string text = ml.out->Contents();
    ASSERT_EQ(text.back(), '\n');
    // Drops the line ending, which would otherwise stick to the last part and make it "m\n".
    text.pop_back();
    std::vector<std::string> want = c.want;
    // The full caller depends on the location captured in this run, so it is filled into a copy of
    // the expected parts.
    for (auto& w : want) {
      if (w == "@") w = Caller(here);
    }
    EXPECT_EQ(logtest::Split(text, '\t'), want);
  }
}

TEST(LineFormat, FloatsAreShortestWithExponentOnlyInConsole) {
  struct Case {
    double v;
    std::string json, console;
  };
  const std::vector<Case> cases = {
      {1505352093.1234567, "1505352093.1234567", "1.5053520931234567e+09"},
      {999999.5, "999999.5", "999999.5"},
      {1e6, "1000000", "1e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001234, "0.00001234", "1.234e-05"},
      {-2.5e21, "-2500000000000000000000", "-2.5e+21"},
      {0, "0", "0"},
      {0.1, "0.1", "0.1"},
      // Past 2^54 the double's exact value has more digits than it needs:
      // the shortest digits are written, then zeros.
      {1e23, "100000000000000000000000", "1e+23"},
      {1e300, "1" + std::string(300, '0'), "1e+300"},
      {12345678901234567890.0, "12345678901234567000", "1.2345678901234567e+19"},
      {-18014578370734728.0, "-18014578370734730", "-1.801457837073473e+16"},
      {5e-324, "0." + std::string(323, '0') + "5", "5e-324"},
  };
  for (const auto& c : cases) {
    std::string j, k;
    shared::logging::AppendJsonFloat(j, c.v);
    shared::logging::AppendConsoleFloat(k, c.v);
    EXPECT_EQ(j, c.json);
    EXPECT_EQ(k, c.console);
    // Short digits must still read back as the very same double. For -18014578370734728 the
    // neighbours are 4 apart, so the written -18014578370734730 lies halfway between two doubles,
    // and rounding to even returns the original one.
    EXPECT_EQ(std::strtod(j.c_str(), nullptr), c.v);
  }
}

TEST(LineFormat, Durations) {
  using shared::logging::DurationKind;
  // Counts are in nanoseconds. Below a second, one smaller unit with a fraction is used. From a
  // minute up, lower units are kept even at zero, as in 1h0m0s. The sign stands once in front: -90
  // s is -1m30s. The last row is 3600 + 120 + 3.004 seconds.
  const std::vector<std::pair<int64_t, std::string>> texts = {{0, "0s"},
                                                              {999, "999ns"},
                                                              {1500, "1.5\u00b5s"},
                                                              {2000000, "2ms"},
                                                              {1500000000, "1.5s"},
                                                              {123000000000, "2m3s"},
                                                              {3600000000000, "1h0m0s"},
                                                              {-90000000000, "-1m30s"},
                                                              {3723004000000, "1h2m3.004s"}};
  for (const auto& [nanos, want] : texts) EXPECT_EQ(shared::logging::DurationString(nanos), want);

  // The calls share one string, which shows that AppendDuration adds to the text already there.
  std::string out;
  shared::logging::AppendDuration(out, 1500000000, DurationKind::kString, true);
  out += ' ';
  shared::logging::AppendDuration(out, 1500000000, DurationKind::kNanos, true);
  out += ' ';
  shared::logging::AppendDuration(out, 1500000000, DurationKind::kSeconds, true);
  out += ' ';
  // The name "anything" selects seconds: 1500000000 / 1e9 is 1.5, the same text as kSeconds gives
  // above.
  shared::logging::AppendDuration(out, 1500000000, shared::logging::DurationKindFor("anything"),
                                  false);
  EXPECT_EQ(out, "\"1.5s\" 1500000000 1.5 1.5");
}

TEST(LineFormat, InitialFieldsInKeyOrder) {
  LoggingConfig config = logtest::ExampleConfig();
  config.EncoderConfig.TimeKey.clear();
  config.EncoderConfig.CallerKey.clear();
  // The keys are set out of order on purpose: the line lists them sorted after the message, and
  // the nested object is sorted as well, with "a" before "z".
  config.InitialFields["n"] = 3;
  config.InitialFields["host"] = "a1";
  config.InitialFields["f"] = 0.5;
  config.InitialFields["ok"] = true;
  config.InitialFields["none"] = nullptr;
  config.InitialFields["obj"] = json::parse(R"({"z":[1,"x"],"a":{"k":false}})");
  {
    logtest::MemoryLogger ml(config);
    ml.core->Write(Level::kInfo, "m", std::source_location::current());
    EXPECT_EQ(ml.out->Contents(),
              "{\"level\":\"INFO\",\"msg\":\"m\",\"f\":0.5,\"host\":\"a1\",\"n\":3,\"none\":null,"
              "\"obj\":{\"a\":{\"k\":false},\"z\":[1,\"x\"]},\"ok\":true}\n");
  }
  config.Encoding = "console";
  config.InitialFields.erase("obj");
  logtest::MemoryLogger ml(config);
  ml.core->Write(Level::kInfo, "m", std::source_location::current());
  // In the console the fields form one last tab-separated part, an object with a space after each
  // colon and comma.
  EXPECT_EQ(ml.out->Contents(),
            "INFO\tm\t{\"f\": 0.5, \"host\": \"a1\", \"n\": 3, \"none\": null, \"ok\": true}\n");
}

// Numbers as logging.json writes them: a large integer is read as a
// floating-point number, and every level of the fields writes the same digits.
TEST(LineFormat, InitialFieldNumbersFromTheDocument) {
  LoggingConfig config;
  // The fields are read through the config loader rather than assigned, because the kind a number
  // gets while it is being read is what decides its digits.
  ASSERT_TRUE(shared::config::unmarshalData(
      shared::logging::LoggingConfigTarget(config), ".json",
      R"({"encoding":"json","encoderConfig":{"messageKey":"msg"},)"
      R"("initialFields":{"a":1e23,"h":1e300,"f":12345678901234567890,)"
      R"("m":{"a":1e23,"l":[12345678901234567890,0.5,7]}}})"));
  // 12345678901234567890 would fit an unsigned 64-bit integer, yet it is expected as a double: the
  // shortest digits that identify it, 12345678901234567, followed by zeros.
  const std::string a = "100000000000000000000000", f = "12345678901234567000",
                    h = "1" + std::string(300, '0');
  // This text serves both encodings: inside the console's spaced object, a nested value keeps the
  // compact JSON form without spaces.
  const std::string nested = "{\"a\":" + a + ",\"l\":[" + f + ",0.5,7]}";
  {
    logtest::MemoryLogger ml(config);
    ml.core->Write(Level::kInfo, "m", std::source_location::current());
    EXPECT_EQ(ml.out->Contents(), "{\"msg\":\"m\",\"a\":" + a + ",\"f\":" + f + ",\"h\":" + h +
                                      ",\"m\":" + nested + "}\n");
  }
  config.Encoding = "console";
  logtest::MemoryLogger ml(config);
  ml.core->Write(Level::kInfo, "m", std::source_location::current());
  EXPECT_EQ(ml.out->Contents(),
            "m\t{\"a\": " + a + ", \"f\": " + f + ", \"h\": " + h + ", \"m\": " + nested + "}\n");
}

TEST(LineFormat, StringsEscapedInJsonAndOnlyControlsEscapedInConsole) {
  // The spaces after \x01 and \xff matter: a hex escape takes in all hex digits that follow, so
  // "\x01bad" would be read as one escape. The \xff is a byte that is not valid UTF-8, and
  // \xc3\xa9 is a valid two-byte character.
  const std::string message = "q\" b\\ n\n r\r t\t c\x01 bad\xff end \xc3\xa9 <&>";
  LoggingConfig config = logtest::ExampleConfig();
  config.EncoderConfig.TimeKey.clear();
  config.EncoderConfig.CallerKey.clear();
  config.EncoderConfig.LevelKey.clear();
  {
    logtest::MemoryLogger ml(config);
    ml.core->Write(Level::kInfo, message, std::source_location::current());
    EXPECT_EQ(ml.out->Contents(),
              "{\"msg\":\"q\\\" b\\\\ n\\n r\\r t\\t c\\u0001 bad\\ufffd end \xc3\xa9 <&>\"}\n");
  }
  config.Encoding = "console";
  logtest::MemoryLogger ml(config);
  ml.core->Write(Level::kInfo, message, std::source_location::current());
  // Line breaks and other controls as JSON writes them, DEL too; the tab,
  // quotes, backslashes and bytes that are no UTF-8 stay as they are.
  ml.core->Write(Level::kInfo, "esc \x1b[31m del \x7f nul " + std::string(1, '\0') + " us \x1f",
                 std::source_location::current());
  EXPECT_EQ(ml.out->Contents(),
            "q\" b\\ n\\n r\\r t\t c\\u0001 bad\xff end \xc3\xa9 <&>\n"
            "esc \\u001b[31m del \\u007f nul \\u0000 us \\u001f\n");
}

// Clean texts are copied in bulk: a byte needing escape anywhere, in a full
// word or in the tail, must still be found.
TEST(LineFormat, EscapesFoundAtEveryPosition) {
  LoggingConfig config;
  config.Encoding = "json";
  config.EncoderConfig.MessageKey = "m";
  logtest::MemoryLogger ml(config);
  size_t cases = 0;
  // The space, the tilde and the valid two-byte character check the opposite mistake, escaping
  // what needs no escape.
  for (const char* special : {"\"", "\\", "\n", "\x1f", "\x7f", "\xff", "\xc3\xa9", " ", "~"}) {
    // The 18 letters give 19 places to insert, from before the first letter (0) to after the last
    // (18).
    for (size_t pos = 0; pos < 19; ++pos) {
      std::string text(18, 'a');
      text.insert(pos, special);
      ml.core->Write(Level::kInfo, text, std::source_location::current());
      ++cases;
      // The expected text comes from the commons quoting function, so the encoder is held to the
      // same escaping rules as that writer.
      const std::string want =
          "{\"m\":" + commons::json::Quote(text, commons::json::Escape::kPlain) + "}";
      ASSERT_EQ(ml.lines().back(), want) << pos;
    }
  }
  // One line for each write, 9 * 19 = 171 in all. A raw line feed from the "\n" case would upset
  // this count.
  EXPECT_EQ(ml.lines().size(), cases);
}

// With no keys set, the level, time, caller and message all vanish and just the initial field
// remains. Once that is cleared too, the console line is nothing but its ending, and an empty
// LineEnding falls back to "\n".
TEST(LineFormat, EmptyKeysLeavePartsOutAndLineEndingIsUsed) {
  LoggingConfig config;
  config.Encoding = "json";
  config.EncoderConfig.LineEnding = "\r\n";
  config.InitialFields["k"] = "v";
  {
    logtest::MemoryLogger ml(config);
    ml.core->Write(Level::kError, "m", std::source_location::current());
    EXPECT_EQ(ml.out->Contents(), "{\"k\":\"v\"}\r\n");
  }
  config.Encoding = "console";
  config.InitialFields.clear();
  config.EncoderConfig.LineEnding.clear();
  logtest::MemoryLogger ml(config);
  ml.core->Write(Level::kError, "m", std::source_location::current());
  EXPECT_EQ(ml.out->Contents(), "\n");
}

TEST(LineFormat, ShortCallerKeepsPathsWithFewerThanTwoSlashes) {
  LoggingConfig config = logtest::ExampleConfig();
  config.Encoding = "console";
  config.EncoderConfig.TimeKey.clear();
  config.EncoderConfig.LevelKey.clear();
  config.EncoderConfig.MessageKey.clear();
  config.EncoderConfig.EncodeCaller = "short";
  // The encoder is used directly because the paths are made up: a source location can only name
  // this file.
  auto encoder = shared::logging::Encoder::Make(config);
  ASSERT_TRUE(encoder);
  // The short form cuts at the second slash from the end. "/main.cpp" has just one slash, so it
  // keeps its leading slash, while "/src/probe/main.cpp" loses everything before "probe".
  for (const auto& [path, want] : std::vector<std::pair<const char*, std::string>>{
           {"main.cpp", "main.cpp:7\n"},
           {"/main.cpp", "/main.cpp:7\n"},
           {"probe/main.cpp", "probe/main.cpp:7\n"},
           {"/src/probe/main.cpp", "probe/main.cpp:7\n"},
           {"/a/b/c/d.cpp", "c/d.cpp:7\n"}}) {
    shared::logging::Entry entry;
    entry.caller_file = path;
    entry.caller_line = 7;
    entry.with_caller = true;
    std::string out;
    encoder->Encode(entry, out);
    EXPECT_EQ(out, want);
  }
}

// Trailing zeros of the nanoseconds are dropped, so 123456700 is written as .1234567.
TEST(LineFormat, ReportTimeForm) {
  // 2017-09-14 01:21:33.1234567 UTC.
  EXPECT_EQ(shared::logging::FormatReportTime(1505352093, 123456700, true),
            "2017-09-14 01:21:33.1234567 +0000 UTC");
  // A zero fraction leaves out the decimal point as well.
  EXPECT_EQ(shared::logging::FormatReportTime(1505352093, 0, true),
            "2017-09-14 01:21:33 +0000 UTC");
}

}  // namespace
