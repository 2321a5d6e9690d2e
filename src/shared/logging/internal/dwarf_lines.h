// One unit's line program (DWARF 2 to 5): its file names, its sequences
// (the rows of one stretch of code each), and the row that covers a code
// address. Reads the opcodes each time it is asked and keeps nothing but the
// file table; borrows the sections it was read from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/logging/internal/dwarf_format.h"

namespace shared::logging::internal {

struct LineRow {
  uint64_t file = 0;  // as the unit numbers its files
  uint64_t line = 0;
};

class LineProgram {
 public:
  // The program at `offset` in .debug_line, for a unit whose compilation
  // directory is `comp_dir`; nullopt when its header does not read.
  static std::optional<LineProgram> Read(const DwarfSections& sections, uint64_t offset,
                                         const UnitEncoding& unit, std::string_view comp_dir);

  // The path of file `index` as the rows and DW_AT_call_file number it
  // (from 0 in version 5, from 1 before); empty when there is no such file.
  std::string FilePath(uint64_t index) const;

  // A sequence: the code it covers, [begin, end), and where its opcodes
  // start.
  struct Sequence {
    uint64_t begin, end, offset;
  };
  // Every sequence, in the program's order: one run through it all, after
  // which FindIn reads one sequence only.
  std::vector<Sequence> Sequences() const;
  // The last row at the greatest address at or below `address` within
  // `sequence` alone; nullopt when the sequence does not cover it.
  std::optional<LineRow> FindIn(const Sequence& sequence, uint64_t address) const;

 private:
  struct Row {
    uint64_t address = 0, file = 1, line = 1;
    bool end_of_sequence = false;
    uint64_t sequence = 0;  // where the row's sequence starts
  };
  // Runs the opcodes from `from` to the program's end, handing each row to
  // `on_row` until it returns true.
  template <class OnRow>
  void Run(uint64_t from, OnRow&& on_row) const;

  struct File {
    std::string_view name;
    uint64_t dir = 0;
  };
  const DwarfSections* sections_ = nullptr;
  unsigned version_ = 0;
  unsigned address_size_ = 8;
  std::string_view comp_dir_;
  std::vector<std::string_view> dirs_;
  std::vector<File> files_;
  // Where the opcodes lie, and what reading them takes.
  uint64_t program_begin_ = 0, program_end_ = 0;
  unsigned min_instruction_length_ = 1;
  int line_base_ = 0;
  unsigned line_range_ = 1, opcode_base_ = 1;
  std::vector<uint8_t> standard_lengths_;
};

}  // namespace shared::logging::internal
