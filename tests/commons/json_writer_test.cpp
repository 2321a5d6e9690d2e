// The JSON string writer's escapes in both forms, invalid UTF-8 included.
#include "commons/json_writer.h"

#include <gtest/gtest.h>

namespace commons::json {
namespace {

// Filled by position, so the order of the fields is the order of the strings in each row.
struct Case {
  std::string in;
  std::string html;
  std::string plain;
};

TEST(JsonWriterTest, Escapes) {
  const Case cases[] = {
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")",
       R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Stray continuation, truncated sequence, overlong, surrogate, beyond U+10FFFF.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.html) << c.in;
    EXPECT_EQ(Quote(c.in, Escape::kPlain), c.plain) << c.in;
  }
}

}  // namespace
}  // namespace commons::json
