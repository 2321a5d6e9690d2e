// DWARF's encoded values: the cursor, the attribute forms, and the strings
// and addresses in the sections that forms point into.
#include "shared/logging/internal/dwarf_format.h"

#include "shared/logging/internal/elf_image.h"

namespace shared::logging::internal {

// Decodes the variable-size values of DWARF sections and turns string and address forms into what
// they refer to. ReadForm consumes one attribute value through a Cursor and keeps its form beside
// the raw number, so that StringOf and AddressOf can later choose the section to look in. Those
// two need the unit's sizes and base offsets, while ReadForm needs only its version and sizes. A
// failed read leaves the cursor at the end with ok() false, and the lookups report it as nullopt.
// Returned text borrows the section's bytes.
DwarfSections DwarfSections::Of(const ElfImage& image) {
  DwarfSections s;
  s.info = image.Section(".debug_info");
  s.abbrev = image.Section(".debug_abbrev");
  s.str = image.Section(".debug_str");
  s.line_str = image.Section(".debug_line_str");
  s.line = image.Section(".debug_line");
  s.aranges = image.Section(".debug_aranges");
  s.ranges = image.Section(".debug_ranges");
  s.rnglists = image.Section(".debug_rnglists");
  s.addr = image.Section(".debug_addr");
  s.str_offsets = image.Section(".debug_str_offsets");
  return s;
}

// The end itself is a valid position, where the next read fails. Keeping at_ within the data
// matters because Fixed and CString subtract it from the size, which would wrap around. A good
// seek does not clear an earlier failure.
void Cursor::Seek(uint64_t at) {
  if (at > data_.size()) {
    ok_ = false;
    at_ = data_.size();
    return;
  }
  at_ = at;
}

// Takes seven bits per byte, lowest group first, until a byte with a clear top bit: 0xac 0x02
// gives 44 + (2 << 7) = 300. At the end of the data U8 yields 0, which also stops the loop.
uint64_t Cursor::SlowUleb() {
  uint64_t v = 0;
  unsigned shift = 0;
  while (ok_) {
    const uint8_t b = U8();
    // Shifting a 64-bit value by 64 or more is undefined, so the surplus groups of an overlong
    // number are consumed but dropped.
    if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

int64_t Cursor::Sleb() {
  uint64_t v = 0;
  unsigned shift = 0;
  uint8_t b = 0;
  while (ok_) {
    b = U8();
    if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  // Bit 0x40 of the last byte is the sign and is copied into the bits above those read: 0x80 0x7f
  // gives 16256 with shift 14, which becomes -128. A full 64 bits leaves nothing to extend.
  if (shift < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << shift;
  return static_cast<int64_t>(v);
}

std::string_view Cursor::CString() {
  if (!ok_) return {};
  const auto* begin = reinterpret_cast<const char*>(data_.data() + at_);
  const std::string_view rest(begin, data_.size() - at_);
  const size_t end = rest.find('\0');
  if (end == std::string_view::npos) {
    ok_ = false;
    at_ = data_.size();
    return {};
  }
  at_ += end + 1;
  return rest.substr(0, end);
}

uint64_t Cursor::UnitLength(unsigned& offset_size) {
  offset_size = 4;
  uint64_t length = U32();
  // This value is the escape that marks the 64-bit format; the real length follows in eight bytes.
  // The length counts from the cursor's position after this call.
  if (length == 0xffffffff) {
    offset_size = 8;
    length = Fixed(8);
  }
  return length;
}

bool ReadForm(Cursor& in, uint64_t form, const UnitEncoding& unit, int64_t implicit_const,
              FormValue& out) {
  // Clears what an earlier attribute left in a reused `out`, since several forms below set only
  // one of the fields or neither.
  out = FormValue{form, 0, {}};
  // Before version 3, a reference to another unit had the size of an
  // address.
  const unsigned ref_addr_size = unit.version <= 2 ? unit.address_size : unit.offset_size;
  switch (form) {
    case dw::kFormAddr:
      out.value = in.Fixed(unit.address_size);
      break;
    case dw::kFormData1:
    case dw::kFormRef1:
    case dw::kFormFlag:
    case dw::kFormStrx1:
    case dw::kFormAddrx1:
      out.value = in.Fixed(1);
      break;
    case dw::kFormData2:
    case dw::kFormRef2:
    case dw::kFormStrx2:
    case dw::kFormAddrx2:
      out.value = in.Fixed(2);
      break;
    case dw::kFormStrx3:
    case dw::kFormAddrx3:
      out.value = in.Fixed(3);
      break;
    case dw::kFormData4:
    case dw::kFormRef4:
    case dw::kFormRefSup4:
    case dw::kFormStrx4:
    case dw::kFormAddrx4:
      out.value = in.Fixed(4);
      break;
    case dw::kFormData8:
    case dw::kFormRef8:
    case dw::kFormRefSig8:
    case dw::kFormRefSup8:
      out.value = in.Fixed(8);
      break;
    case dw::kFormData16:
      // Sixteen bytes do not fit in `value`, which stays 0; only the cursor moves on.
      in.Skip(16);
      break;
    case dw::kFormSdata:
      out.value = static_cast<uint64_t>(in.Sleb());
      break;
    case dw::kFormUdata:
    case dw::kFormRefUdata:
    case dw::kFormStrx:
    case dw::kFormAddrx:
    case dw::kFormLoclistx:
    case dw::kFormRnglistx:
    case dw::kFormGnuAddrIndex:
    case dw::kFormGnuStrIndex:
      out.value = in.Uleb();
      break;
    case dw::kFormStrp:
    case dw::kFormLineStrp:
    case dw::kFormSecOffset:
    case dw::kFormStrpSup:
    case dw::kFormGnuRefAlt:
    case dw::kFormGnuStrpAlt:
      out.value = in.Fixed(unit.offset_size);
      break;
    case dw::kFormRefAddr:
      out.value = in.Fixed(ref_addr_size);
      break;
    case dw::kFormString:
      out.text = in.CString();
      break;
    case dw::kFormBlock1:
      // The length is read first, so the skip starts behind it: a length byte of 3 moves the
      // cursor four bytes in all. The block's content is not kept.
      in.Skip(in.Fixed(1));
      break;
    case dw::kFormBlock2:
      in.Skip(in.Fixed(2));
      break;
    case dw::kFormBlock4:
      in.Skip(in.Fixed(4));
      break;
    case dw::kFormBlock:
    case dw::kFormExprloc:
      in.Skip(in.Uleb());
      break;
    case dw::kFormFlagPresent:
      out.value = 1;
      break;
    case dw::kFormImplicitConst:
      // Takes no bytes from the entry, as the value is stored in the abbreviation.
      out.value = static_cast<uint64_t>(implicit_const);
      break;
    case dw::kFormIndirect: {
      const uint64_t actual = in.Uleb();
      // An indirect form naming itself would never end.
      if (actual == dw::kFormIndirect || !in.ok()) return false;
      // The nested call overwrites out.form with the actual form, so later lookups never see the
      // indirect one.
      return ReadForm(in, actual, unit, implicit_const, out);
    }
    default:
      return false;
  }
  return in.ok();
}

namespace {

// An empty string is a valid result, distinct from nullopt, which means an offset outside the
// section or text without a terminating zero.
std::optional<std::string_view> StringAt(std::span<const uint8_t> section, uint64_t offset) {
  Cursor c(section, offset);
  const std::string_view s = c.CString();
  if (!c.ok()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string_view> StringOf(const FormValue& v, const DwarfSections& sections,
                                         const UnitEncoding& unit) {
  switch (v.form) {
    case dw::kFormString:
      return v.text;
    case dw::kFormStrp:
      return StringAt(sections.str, v.value);
    case dw::kFormLineStrp:
      return StringAt(sections.line_str, v.value);
    case dw::kFormStrx:
    case dw::kFormStrx1:
    case dw::kFormStrx2:
    case dw::kFormStrx3:
    case dw::kFormStrx4:
    case dw::kFormGnuStrIndex: {
      // Indexed strings take two steps: the index selects an offset in .debug_str_offsets, which
      // then leads into .debug_str. With base 8, index 3 and 4-byte offsets, the slot is at 20.
      Cursor offsets(sections.str_offsets, unit.str_offsets_base + v.value * unit.offset_size);
      const uint64_t offset = offsets.Fixed(unit.offset_size);
      // A failed read returns 0, which would otherwise pass for a real offset to the section's
      // first string.
      if (!offsets.ok()) return std::nullopt;
      return StringAt(sections.str, offset);
    }
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> AddressOf(const FormValue& v, const DwarfSections& sections,
                                  const UnitEncoding& unit) {
  switch (v.form) {
    case dw::kFormAddr:
      return v.value;
    case dw::kFormAddrx:
    case dw::kFormAddrx1:
    case dw::kFormAddrx2:
    case dw::kFormAddrx3:
    case dw::kFormAddrx4:
    case dw::kFormGnuAddrIndex: {
      // Slots are as wide as the unit's addresses: base 8, index 2 and 8-byte addresses lead to
      // offset 24.
      Cursor table(sections.addr, unit.addr_base + v.value * unit.address_size);
      const uint64_t address = table.Fixed(unit.address_size);
      if (!table.ok()) return std::nullopt;
      return address;
    }
    default:
      return std::nullopt;
  }
}

// Offsets, indexes and references are excluded because their number means something only through
// another place. The 16-byte data form is excluded too, as ReadForm keeps no value for it.
bool IsConstant(uint64_t form) {
  switch (form) {
    case dw::kFormData1:
    case dw::kFormData2:
    case dw::kFormData4:
    case dw::kFormData8:
    case dw::kFormSdata:
    case dw::kFormUdata:
    case dw::kFormImplicitConst:
      return true;
    default:
      return false;
  }
}

}  // namespace shared::logging::internal
