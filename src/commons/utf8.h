// UTF-8: the well-formedness rules every reader and writer of the system
// shares (no overlong forms, no surrogates, nothing above U+10FFFF), and
// the encoding of one code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace commons {

// Length of the well-formed UTF-8 sequence that starts at text[pos] (1 for
// an ASCII byte), or 0 when the bytes there are not one. `code`, when set,
// receives the code point of a well-formed sequence.
size_t Utf8SequenceLength(std::string_view text, size_t pos, uint32_t* code = nullptr);

// True when all of `text` is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

// Appends the UTF-8 form of `code` (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t code);

}  // namespace commons
