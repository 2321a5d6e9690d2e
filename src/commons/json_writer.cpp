// The JSON string writer: escapes per form, invalid UTF-8 as \ufffd.
#include "commons/json_writer.h"

#include <cstdint>

#include "commons/utf8.h"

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
          // JSON forbids raw control characters below 0x20 inside a string. DEL is not among them
          // and stays as it is here, unlike in AppendControlsEscaped.
          if (c < 0x20)
            AppendU(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t n = Utf8SequenceLength(text, i, &code);
    // Only one byte is skipped, so decoding resumes at the very next byte and valid text after a
    // bad byte is kept.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Both are legal in JSON, but older JavaScript takes them as line ends inside a string
    // literal.
    if (html && (code == 0x2028 || code == 0x2029)) {
      AppendU(out, code);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendControlsEscaped(std::string& out, std::string_view text) {
  const auto control = [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t plain = i;
    while (plain < text.size() && !control(text[plain])) ++plain;
    out.append(text.substr(i, plain - i));
    if (plain == text.size()) break;
    const auto c = static_cast<unsigned char>(text[plain]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      AppendU(out, c);
    }
    i = plain + 1;
  }
}

std::string Quote(std::string_view text, Escape escape) {
  std::string out;
  // Room for the two quotes; escapes may still grow it.
  out.reserve(text.size() + 2);
  AppendString(out, text, escape);
  return out;
}

}  // namespace commons::json
