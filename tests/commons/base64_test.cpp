// Base64 against known encodings, and long input kept on one line.
#include "commons/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace commons {
namespace {

TEST(Base64Test, Encode) {
  struct Case {
    std::string_view data;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The handshake's sample nonce and its key.
      {"the sample nonce", "dGhlIHNhbXBsZSBub25jZQ=="},
      // Both ends of the alphabet, and bytes with the high bit set.
      {std::string_view("\xfb\xff\xbf", 3), "+/+/"},
      {std::string_view("\x00\x00\x00", 3), "AAAA"},
      {std::string_view("\xff", 1), "/w=="},
      {std::string_view("\x00\x10\x83\x10\x51\x87", 6), "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.text) << testing::PrintToString(c.data);
  }
}

TEST(Base64Test, LongInputStaysOnOneLine) {
  const std::string text = Base64Encode(std::string(300, 'x'));
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace commons
