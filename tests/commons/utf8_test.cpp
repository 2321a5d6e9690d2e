// UTF-8 sequence checks and encoding, at the edges of every rule.
#include "commons/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace commons {
namespace {

TEST(Utf8Test, SequenceLength) {
  struct Case {
    std::string_view text;
    size_t length;
    uint32_t code;  // when length > 0
  };
  // The accepted rows sit at the first and last code point of each length, as in c2 80: (2 << 6) |
  // 0 = 0x80. The rejected ones lie just outside those limits, and length 0 is the answer for
  // every malformed sequence.
  const Case cases[] = {
      {"A", 1, 0x41},
      {std::string_view("\0", 1), 1, 0},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xed\x9f\xbf", 3, 0xd7ff},  // last before the surrogates
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},  // a continuation byte alone
      {"\xc3", 0, 0},  // cut off
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3(", 0, 0},  // no continuation
  };
  for (const Case& c : cases) {
    // A value no sequence decodes to, so a call that returns the right length without storing the
    // code point fails, also for the row whose code point is 0.
    uint32_t code = 0xdeadbeef;
    EXPECT_EQ(Utf8SequenceLength(c.text, 0, &code), c.length) << testing::PrintToString(c.text);
    if (c.length > 0) {
      EXPECT_EQ(code, c.code) << testing::PrintToString(c.text);
    }
    // The code point output is optional; leaving it out must not change the length.
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length);
  }
}

TEST(Utf8Test, SequenceLengthLooksOnlyFromPosAndNotPastTheEnd) {
  const std::string_view text = "x\xc3\xa9\xe2\x82";
  EXPECT_EQ(Utf8SequenceLength(text, 1), 2u);
  EXPECT_EQ(Utf8SequenceLength(text, 2), 0u);  // inside the sequence
  EXPECT_EQ(Utf8SequenceLength(text, 3), 0u);  // the cut-off tail
  // The view ends after c3, but the a9 still follows it in memory. A check that ignored the view's
  // length would find that byte and answer 2.
  EXPECT_EQ(Utf8SequenceLength(text.substr(0, 2), 1), 0u);
}

TEST(Utf8Test, ValidUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // One bad sequence spoils the whole text wherever it stands, even a lone continuation byte right
  // after a complete character. Empty text is valid.
  const Case cases[] = {
      {"", true},
      {"plain \xc3\xa9", true},
      {"\xf0\x9f\x98\x80 smile", true},
      {"bad \xff", false},
      {"\xe2\x82", false},
      {"ok then \xed\xb0\x80", false},
      {"\xc3\xa9\x80", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8Test, AppendUtf8ReadsBack) {
  struct Case {
    uint32_t code;
    std::string_view bytes;
  };
  // The pairs straddle the points where the encoding grows by a byte: 0x7f to 0x80, 0x7ff to 0x800
  // and 0xffff to 0x10000.
  const Case cases[] = {
      {0x24, "$"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xe9, "\xc3\xa9"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20ac, "\xe2\x82\xac"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    // Text already present shows that the bytes are appended and do not replace it; the checks
    // below therefore start at position 1.
    std::string out = "<";
    AppendUtf8(out, c.code);
    EXPECT_EQ(out.substr(1), c.bytes) << std::hex << c.code;
    uint32_t back = 0;
    EXPECT_EQ(Utf8SequenceLength(out, 1, &back), c.bytes.size());
    EXPECT_EQ(back, c.code);
  }
}

}  // namespace
}  // namespace commons
