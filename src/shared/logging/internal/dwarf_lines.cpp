// A unit's line program: the header's file table, and running the opcodes
// until the row that covers an address.
#include "shared/logging/internal/dwarf_lines.h"

namespace shared::logging::internal {
namespace {

constexpr uint64_t kLnctPath = 1, kLnctDirectoryIndex = 2;

// Version 5 lists its directories and files as entries of formats that the
// header declares first.
bool ReadEntries(Cursor& in, const DwarfSections& sections, const UnitEncoding& unit,
                 std::vector<std::string_view>& names, std::vector<uint64_t>& dirs) {
  const unsigned format_count = in.U8();
  std::vector<std::pair<uint64_t, uint64_t>> formats(format_count);
  for (auto& [content, form] : formats) {
    content = in.Uleb();
    form = in.Uleb();
  }
  const uint64_t count = in.Uleb();
  if (!in.ok()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view name;
    uint64_t dir = 0;
    for (const auto& [content, form] : formats) {
      FormValue v;
      if (!ReadForm(in, form, unit, 0, v)) return false;
      if (content == kLnctPath) {
        name = StringOf(v, sections, unit).value_or(std::string_view{});
      } else if (content == kLnctDirectoryIndex) {
        dir = v.value;
      }
    }
    names.push_back(name);
    dirs.push_back(dir);
  }
  return in.ok();
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace

std::optional<LineProgram> LineProgram::Read(const DwarfSections& sections, uint64_t offset,
                                             const UnitEncoding& unit, std::string_view comp_dir) {
  LineProgram p;
  p.sections_ = &sections;
  p.comp_dir_ = comp_dir;
  Cursor in(sections.line, offset);
  UnitEncoding header_unit = unit;
  const uint64_t length = in.UnitLength(header_unit.offset_size);
  const uint64_t end = in.offset() + length;
  if (!in.ok() || end > sections.line.size() || end < in.offset()) return std::nullopt;
  p.version_ = in.U16();
  if (p.version_ < 2 || p.version_ > 5) return std::nullopt;
  p.address_size_ = unit.address_size;
  if (p.version_ >= 5) {
    p.address_size_ = in.U8();
    in.U8();  // segment selector size
    header_unit.address_size = p.address_size_;
  }
  const uint64_t header_length = in.Fixed(header_unit.offset_size);
  p.program_begin_ = in.offset() + header_length;
  p.program_end_ = end;
  p.min_instruction_length_ = in.U8();
  // Operations per instruction (one, but on VLIW machines) and the initial
  // is_stmt flag: rows are looked up by address alone.
  if (p.version_ >= 4) in.U8();
  in.U8();
  const int line_base = in.U8();  // a signed byte
  p.line_base_ = line_base >= 128 ? line_base - 256 : line_base;
  p.line_range_ = in.U8();
  p.opcode_base_ = in.U8();
  if (!in.ok() || p.line_range_ == 0 || p.opcode_base_ == 0 || p.program_begin_ > end) {
    return std::nullopt;
  }
  p.standard_lengths_.resize(p.opcode_base_ - 1);
  for (uint8_t& n : p.standard_lengths_) n = in.U8();

  if (p.version_ >= 5) {
    std::vector<uint64_t> unused;
    std::vector<std::string_view> names;
    std::vector<uint64_t> dirs;
    if (!ReadEntries(in, sections, header_unit, p.dirs_, unused)) return std::nullopt;
    if (!ReadEntries(in, sections, header_unit, names, dirs)) return std::nullopt;
    for (size_t i = 0; i < names.size(); ++i) p.files_.push_back(File{names[i], dirs[i]});
  } else {
    for (;;) {
      const std::string_view dir = in.CString();
      if (!in.ok()) return std::nullopt;
      if (dir.empty()) break;
      p.dirs_.push_back(dir);
    }
    for (;;) {
      const std::string_view name = in.CString();
      if (!in.ok()) return std::nullopt;
      if (name.empty()) break;
      const uint64_t dir = in.Uleb();
      in.Uleb();  // modification time
      in.Uleb();  // length
      p.files_.push_back(File{name, dir});
    }
  }
  if (!in.ok()) return std::nullopt;
  return p;
}

std::string LineProgram::FilePath(uint64_t index) const {
  // Before version 5 files count from 1, and directory 0 is the unit's
  // compilation directory.
  if (version_ < 5) {
    if (index == 0 || index > files_.size()) return {};
    const File& f = files_[index - 1];
    if (IsAbsolute(f.name)) return std::string(f.name);
    std::string_view dir = comp_dir_;
    if (f.dir > 0 && f.dir <= dirs_.size()) dir = dirs_[f.dir - 1];
    if (dir.empty()) return std::string(f.name);
    return std::string(dir) + "/" + std::string(f.name);
  }
  if (index >= files_.size()) return {};
  const File& f = files_[index];
  if (IsAbsolute(f.name) || f.dir >= dirs_.size() || dirs_[f.dir].empty()) {
    return std::string(f.name);
  }
  return std::string(dirs_[f.dir]) + "/" + std::string(f.name);
}

template <class OnRow>
void LineProgram::Run(uint64_t from, OnRow&& on_row) const {
  Cursor in(sections_->line, from);
  Row s;
  s.sequence = from;
  const uint64_t special_step = (255u - opcode_base_) / line_range_;
  while (in.ok() && in.offset() < program_end_) {
    const uint8_t op = in.U8();
    if (op >= opcode_base_) {
      const unsigned adjusted = op - opcode_base_;
      s.address += uint64_t{adjusted / line_range_} * min_instruction_length_;
      s.line += static_cast<uint64_t>(line_base_ + static_cast<int>(adjusted % line_range_));
      if (on_row(s)) return;
      continue;
    }
    switch (op) {
      case 0: {  // extended
        const uint64_t len = in.Uleb();
        const uint64_t next = in.offset() + len;
        if (len == 0) break;
        const uint8_t sub = in.U8();
        if (sub == 1) {  // end_sequence
          s.end_of_sequence = true;
          if (on_row(s)) return;
          s = Row{};
          s.sequence = next;
        } else if (sub == 2) {  // set_address
          s.address = in.Fixed(static_cast<unsigned>(len - 1 > 8 ? 8 : len - 1));
        }
        in.Seek(next);
        break;
      }
      case 1:  // copy
        if (on_row(s)) return;
        break;
      case 2:  // advance_pc
        s.address += in.Uleb() * min_instruction_length_;
        break;
      case 3:  // advance_line
        s.line += static_cast<uint64_t>(in.Sleb());
        break;
      case 4:  // set_file
        s.file = in.Uleb();
        break;
      case 8:  // const_add_pc
        s.address += special_step * min_instruction_length_;
        break;
      case 9:  // fixed_advance_pc
        s.address += in.U16();
        break;
      default:
        // Known or not, the header says how many operands each one takes.
        if (op - 1u < standard_lengths_.size()) {
          for (unsigned i = 0; i < standard_lengths_[op - 1]; ++i) in.Uleb();
        }
        break;
    }
  }
}

std::vector<LineProgram::Sequence> LineProgram::Sequences() const {
  std::vector<Sequence> out;
  // A flag beside the address rather than an optional, which GCC 12 takes
  // for uninitialised at -O3.
  bool open = false;
  uint64_t begin = 0;
  Run(program_begin_, [&](const Row& row) {
    if (!open) {
      begin = row.address;
      open = true;
    }
    if (row.end_of_sequence) {
      if (!IsTombstone(begin, address_size_) && begin < row.address) {
        out.push_back(Sequence{begin, row.address, row.sequence});
      }
      open = false;
    }
    return false;
  });
  return out;
}

std::optional<LineRow> LineProgram::FindIn(const Sequence& sequence, uint64_t address) const {
  if (address < sequence.begin || address >= sequence.end) return std::nullopt;
  std::optional<LineRow> found;
  Row prev;
  bool have_prev = false;
  // A row: the one before it covers `address` when it lies between them.
  // The sequence covers `address`, so its own rows hold the answer; a
  // dropped sequence is never listed (Sequences).
  Run(sequence.offset, [&](const Row& row) {
    if (have_prev && prev.address <= address && address < row.address) {
      found = LineRow{prev.file, prev.line};
      return true;
    }
    prev = row;
    have_prev = !row.end_of_sequence;
    return row.end_of_sequence;
  });
  return found;
}

}  // namespace shared::logging::internal
