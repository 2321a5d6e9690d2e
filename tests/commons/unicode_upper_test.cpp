// Unicode upper case: the runs and the several-code-point mappings of the
// table at their edges, and bytes that are not UTF-8.
#include "commons/unicode_upper.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/ascii.h"
#include "commons/utf8.h"

namespace commons {
namespace {

TEST(UnicodeUpperTest, Mappings) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"app_Central_URL0", "APP_CENTRAL_URL0"},
      {"\xc3\xa4_Central_URL", "\xc3\x84_CENTRAL_URL"},  // ä
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},                               // ß: two letters
      {"\xef\xac\x83", "FFI"},                   // the ligature ﬃ
      {"\xc5\x89", "\xca\xbcN"},                 // ŉ: apostrophe, N
      {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},  // ΐ: three code points
      {"\xe1\xbe\xb3", "\xce\x91\xce\x99"},      // ᾳ: ΑΙ
      {"\xc7\x85", "\xc7\x84"},                  // title case ǅ: Ǆ
      {"i\xc4\xb1\xc5\xbf", "IIS"},              // i, dotless ı, long ſ
      {"\xc2\xb5\xc3\xbf", "\xce\x9c\xc5\xb8"},  // µ: Μ, ÿ: Ÿ, far away
      // Every other code point of Latin Extended-A: the lower-case ones move,
      // the capitals between them and after the run stay.
      {"\xc4\x81\xc4\x82\xc4\xaf\xc4\xb0", "\xc4\x80\xc4\x82\xc4\xae\xc4\xb0"},  // āĂįİ
      {"\xe1\x83\x90", "\xe1\xb2\x90"},                                          // Georgian ა
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},            // Deseret, four bytes
      {"\xe4\xb8\xad\xc3\x84Z", "\xe4\xb8\xad\xc3\x84Z"},  // no case, or upper already
      // Not UTF-8: a stray byte, a cut sequence, an overlong form, a
      // surrogate. They stay, and what follows is still converted.
      {"\xff"
       "a\xc3",
       "\xff"
       "A\xc3"},
      {"\xc0\xe1"
       "b",
       "\xc0\xe1"
       "B"},
      {"\xed\xa0\x80"
       "c",
       "\xed\xa0\x80"
       "C"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeUpper(c.text), c.want) << c.text;
}

// Over every code point: the result is UTF-8 with nothing left to convert,
// and ASCII goes as AsciiUpper takes it.
TEST(UnicodeUpperTest, EveryCodePointEndsUpperAndWellFormed) {
  for (uint32_t code = 0; code <= 0x10ffff; ++code) {
    if (code >= 0xd800 && code < 0xe000) continue;
    std::string text;
    AppendUtf8(text, code);
    const std::string upper = UnicodeUpper(text);
    ASSERT_TRUE(ValidUtf8(upper)) << std::hex << code;
    ASSERT_EQ(UnicodeUpper(upper), upper) << std::hex << code;
    if (code < 0x80) {
      ASSERT_EQ(upper, AsciiUpper(text));
    }
  }
}

}  // namespace
}  // namespace commons
