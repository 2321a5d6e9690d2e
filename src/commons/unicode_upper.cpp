// The Unicode upper-case mapping over UTF-8, from a table that
// scripts/gen-unicode-upper generates.
#include "commons/unicode_upper.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "commons/ascii.h"
#include "commons/utf8.h"

namespace commons {
namespace {

// Upper-cases text by walking it one UTF-8 sequence at a time: ASCII bytes take a short cut, bytes
// that are not well-formed are copied, and the rest go through AppendUpper. That looks first among
// the mappings to several code points, then among runs that share one delta, and otherwise keeps
// the code point. Both tables are binary searched, so they must stay sorted by `from` and `first`.
struct UpperRun {
  uint32_t first;
  uint32_t last;
  int32_t delta;
  uint32_t step;
};

struct UpperSeveral {
  uint32_t from;
  uint32_t to[3];  // unused places hold 0
};

#include "commons/internal/unicode_upper_table.inc"

void AppendUpper(std::string& out, uint32_t code) {
  const auto several =
      std::lower_bound(std::begin(kUpperSeveral), std::end(kUpperSeveral), code,
                       [](const UpperSeveral& entry, uint32_t c) { return entry.from < c; });
  if (several != std::end(kUpperSeveral) && several->from == code) {
    for (const uint32_t to : several->to) {
      if (to != 0) AppendUtf8(out, to);
    }
    return;
  }
  // The last run that starts at or before the code point.
  const auto after =
      std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), code,
                       [](uint32_t c, const UpperRun& run) { return c < run.first; });
  if (after != std::begin(kUpperRuns)) {
    const UpperRun& run = *std::prev(after);
    // Only each step-th code point of a run is mapped: with first 0x101 and step 2, 0x103 matches
    // and 0x102 stays as it is.
    if (code <= run.last && (code - run.first) % run.step == 0) {
      AppendUtf8(out, static_cast<uint32_t>(static_cast<int32_t>(code) + run.delta));
      return;
    }
  }
  AppendUtf8(out, code);
}

}  // namespace

std::string UnicodeUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += AsciiUpper(text[i]);
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t n = Utf8SequenceLength(text, i, &code);
    // Moves on by a single byte, so a valid sequence right after a broken one is still mapped.
    if (n == 0) {
      out += text[i];
      ++i;
      continue;
    }
    AppendUpper(out, code);
    i += n;
  }
  return out;
}

}  // namespace commons
