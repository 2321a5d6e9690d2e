// ASCII case folding and the comparisons that look names up without regard to
// case.
#include "commons/ascii.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace commons {
namespace {

TEST(AsciiTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Host", "host", true},
      {"SEC-WEBSOCKET-KEY", "Sec-WebSocket-Key", true},
      {"apiKey", "APIKEY", true},
      {"wss", "ws", false},  // a prefix is not equal
      {"ws", "wss", false},
      {"[", "{", false},  // 0x5b and 0x7b differ by the case bit but are no letters
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII letters fold
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiTest, FoldLessOrdersAsTheLowerCaseForms) {
  struct Case {
    std::string_view a, b;
    bool less;
  };
  const Case cases[] = {
      {"A", "b", true},  // plain bytes would put "b" (0x62) after "A" (0x41) too
      {"a", "B", true},  // but here they would not: 0x61 > 0x42
      {"B", "a", false},         {"Host", "host", false},  // equal either way round
      {"host", "Host", false},   {"Z", "_", false},        // 'z' (0x7a) sorts after '_' (0x5f)
      {"_", "Z", true},          {"ab", "ABC", true},      // a prefix first
      {"x\xff", "X\x01", false},                           // unsigned bytes
  };
  for (const Case& c : cases) EXPECT_EQ(FoldLess{}(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(AsciiTest, FoldLessMapFindsAnySpelling) {
  std::map<std::string, int, FoldLess> header{{"Content-Type", 1}, {"Upgrade", 2}};
  ASSERT_NE(header.find("content-type"), header.end());
  EXPECT_EQ(header.find("UPGRADE")->second, 2);
  EXPECT_EQ(header.find("Connection"), header.end());
  EXPECT_FALSE(header.emplace("upgrade", 3).second);  // the same key
}

TEST(AsciiTest, LowerAndUpperTouchOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("MiXeD_09-\xc3\x89"), "mixed_09-\xc3\x89");
  EXPECT_EQ(AsciiUpper("probe_conf.dir[0]\xc3\xa9"), "PROBE_CONF.DIR[0]\xc3\xa9");
  EXPECT_EQ(AsciiLower('@'), '@');
  EXPECT_EQ(AsciiUpper('{'), '{');
}

TEST(AsciiTest, TrimSpaceTakesAsciiWhiteSpaceFromBothEndsOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f1000 \n"), "1000");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  // A no-break space (U+00A0) is not ASCII white space.
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

}  // namespace
}  // namespace commons
