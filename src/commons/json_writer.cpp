#include "commons/json_writer.h"

#include <cstdint>

namespace commons::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
size_t SequenceLength(std::string_view text, size_t i, uint32_t* code) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t c = b(0);
  const size_t left = text.size() - i;
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xc0) == 0x80; };
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    *code = ((c & 0x1fu) << 6) | (b(1) & 0x3fu);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    const uint8_t c1 = b(1);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f)) return 0;  // overlong, surrogate
    *code = ((c & 0x0fu) << 12) | ((c1 & 0x3fu) << 6) | (b(2) & 0x3fu);
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    const uint8_t c1 = b(1);
    if ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f)) return 0;  // overlong, too large
    *code = ((c & 0x07u) << 18) | ((c1 & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) | (b(3) & 0x3fu);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view text, Escape escape) {
  const bool html = escape == Escape::kHtmlSafe;
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (html)
            AppendU(out, c);
          else
            out += static_cast<char>(c);
          break;
        default:
          if (c < 0x20)
            AppendU(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t n = SequenceLength(text, i, &code);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (html && (code == 0x2028 || code == 0x2029)) {
      AppendU(out, code);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view text, Escape escape) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendString(out, text, escape);
  return out;
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t n = SequenceLength(text, i, &code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace commons::json
