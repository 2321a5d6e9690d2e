// Source frames of one code address from DWARF debugging information: the
// unit that holds the address, the function around it and the functions
// inlined there, with their files and lines. Reads only that unit (found
// through .debug_aranges, else by the units' own ranges) and keeps nothing
// between calls; borrows the sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/logging/internal/dwarf_format.h"
#include "shared/logging/internal/dwarf_lines.h"

namespace shared::logging::internal {

struct SourceFrame {
  // As the debugging information names it: a linkage (mangled) name, or
  // the plain name; empty when no function holds the address.
  std::string function;
  std::string file;  // empty when unknown
  uint64_t line = 0;
};

// The debugging information of one file. Keeps, from the first look-up
// on, an index of which unit holds which addresses, and for each unit
// looked into (the last few dozen) the code ranges of its functions and of
// its line program's sequences, 24 bytes each, and its file table.
// Everything else is read again for each look-up.
class DebugInfo {
 public:
  explicit DebugInfo(const DwarfSections& sections) : sections_(sections) {}
  // The unit indexes point into it.
  DebugInfo(const DebugInfo&) = delete;
  DebugInfo& operator=(const DebugInfo&) = delete;

  // The frames at link-time address `pc`: the innermost inlined function
  // first, then each function it was inlined into, last the function that
  // holds the code, each with the place it had reached (the row of `pc` for
  // the first, the call site of the one before it for the others). Empty
  // when no unit covers `pc`; one frame without a function when a unit
  // covers it but no function does.
  std::vector<SourceFrame> FramesAt(uint64_t pc);

  // A function's code range and the offset of its entry.
  struct Function {
    uint64_t begin, end, die;
  };
  // What is kept of a unit once looked into.
  struct UnitIndex {
    std::vector<Function> functions;  // by address
    std::optional<LineProgram> lines;
    std::vector<LineProgram::Sequence> sequences;  // by address
  };

 private:
  struct Range {
    uint64_t begin, end, unit;
  };
  void Index();
  std::optional<uint64_t> UnitOf(uint64_t pc) const;

  DwarfSections sections_;
  bool indexed_ = false;
  std::vector<Range> ranges_;  // from .debug_aranges, by address
  // The units .debug_aranges leaves out, with the ranges of their top
  // entries read at each look-up.
  std::vector<uint64_t> unlisted_;
  std::unordered_map<uint64_t, UnitIndex> units_;  // by the unit's offset
};

}  // namespace shared::logging::internal
