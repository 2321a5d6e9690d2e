// UTF-8 sequence checks and encoding.
#include "commons/utf8.h"

namespace commons {

// Decodes and checks one UTF-8 sequence, choosing its length by the lead byte; ValidUtf8 walks a
// text with it, and AppendUtf8 does the reverse. `pos` must lie inside the text, since the first
// byte is read without a check. `code` is left alone when the result is 0.
size_t Utf8SequenceLength(std::string_view text, size_t pos, uint32_t* code) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[pos + k]); };
  const size_t left = text.size() - pos;
  // Tests the bound before the read, so a sequence cut off by the end of the text is refused.
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xc0) == 0x80; };
  uint32_t value = 0;
  size_t n = 0;
  const uint8_t c = b(0);
  if (c < 0x80) {
    value = c;
    n = 1;
  } else if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    value = ((c & 0x1fu) << 6) | (b(1) & 0x3fu);
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    const uint8_t c1 = b(1);
    // For example, E0 80 80 would be an overlong zero, and ED A0 80 would be the surrogate U+D800.
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f)) return 0;  // overlong, surrogate
    value = ((c & 0x0fu) << 12) | ((c1 & 0x3fu) << 6) | (b(2) & 0x3fu);
    n = 3;
  } else if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    const uint8_t c1 = b(1);
    if ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f)) return 0;  // overlong, too large
    value = ((c & 0x07u) << 18) | ((c1 & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) | (b(3) & 0x3fu);
    n = 4;
  } else {
    return 0;
  }
  if (code != nullptr) *code = value;
  return n;
}

// Empty text is valid.
bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check for surrogates or the upper limit; that is up to the caller. U+FB01 takes the
// three-byte branch and gives EF AC 81.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace commons
