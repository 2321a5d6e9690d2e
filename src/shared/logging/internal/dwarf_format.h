// The encoded values of DWARF debugging information (versions 2 to 5): a
// bounds-checked cursor over a section, the attribute forms, and the
// strings and addresses that forms refer to in other sections. Plain values
// over borrowed bytes; the sections belong to the ELF image they come from.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace shared::logging::internal {

class ElfImage;

// The sections the readers use; any of them may be empty.
struct DwarfSections {
  std::span<const uint8_t> info, abbrev, str, line_str, line, aranges, ranges, rnglists, addr,
      str_offsets;

  static DwarfSections Of(const ElfImage& image);
};

// Reads little-endian values. A read past the end yields zeros and turns
// ok() false for good, so a reader checks once after a run of reads.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const uint8_t> data, uint64_t at = 0) : data_(data) { Seek(at); }

  bool ok() const { return ok_; }
  uint64_t offset() const { return at_; }
  bool AtEnd() const { return at_ >= data_.size(); }
  void Seek(uint64_t at);
  void Skip(uint64_t n) { Seek(at_ + n < at_ ? ~uint64_t{0} : at_ + n); }

  // 1 to 8 bytes; inline, as the readers spend most of their time here.
  uint64_t Fixed(unsigned bytes) {
    if (!ok_ || data_.size() - at_ < bytes) return Overrun();
    uint64_t v = 0;
    std::memcpy(&v, data_.data() + at_, bytes);  // little-endian, as the files are
    at_ += bytes;
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Fixed(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Fixed(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
  uint64_t Uleb() {
    if (ok_ && at_ < data_.size() && data_[at_] < 0x80) return data_[at_++];
    return SlowUleb();
  }
  int64_t Sleb();
  // Up to the terminating zero, which is consumed.
  std::string_view CString();
  // A unit's initial length: the length, and the size of its offsets (4, or
  // 8 in the 64-bit format) through `offset_size`.
  uint64_t UnitLength(unsigned& offset_size);

 private:
  uint64_t Overrun() {
    ok_ = false;
    at_ = data_.size();
    return 0;
  }
  uint64_t SlowUleb();

  std::span<const uint8_t> data_;
  uint64_t at_ = 0;
  bool ok_ = true;
};

// What the forms of one unit need to be read and resolved.
struct UnitEncoding {
  unsigned version = 0;
  unsigned offset_size = 4;
  unsigned address_size = 8;
  uint64_t str_offsets_base = 0;
  uint64_t addr_base = 0;
  uint64_t rnglists_base = 0;
};

// One attribute's value as read: a number, offset, index or unit-relative
// reference in `value`, an inline string in `text`.
struct FormValue {
  uint64_t form = 0;
  uint64_t value = 0;
  std::string_view text;
};

namespace dw {
// The forms, attributes and tags the readers look at.
enum : uint64_t {
  kFormAddr = 0x01,
  kFormBlock2 = 0x03,
  kFormBlock4 = 0x04,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormString = 0x08,
  kFormBlock = 0x09,
  kFormBlock1 = 0x0a,
  kFormData1 = 0x0b,
  kFormFlag = 0x0c,
  kFormSdata = 0x0d,
  kFormStrp = 0x0e,
  kFormUdata = 0x0f,
  kFormRefAddr = 0x10,
  kFormRef1 = 0x11,
  kFormRef2 = 0x12,
  kFormRef4 = 0x13,
  kFormRef8 = 0x14,
  kFormRefUdata = 0x15,
  kFormIndirect = 0x16,
  kFormSecOffset = 0x17,
  kFormExprloc = 0x18,
  kFormFlagPresent = 0x19,
  kFormStrx = 0x1a,
  kFormAddrx = 0x1b,
  kFormRefSup4 = 0x1c,
  kFormStrpSup = 0x1d,
  kFormData16 = 0x1e,
  kFormLineStrp = 0x1f,
  kFormRefSig8 = 0x20,
  kFormImplicitConst = 0x21,
  kFormLoclistx = 0x22,
  kFormRnglistx = 0x23,
  kFormRefSup8 = 0x24,
  kFormStrx1 = 0x25,
  kFormStrx2 = 0x26,
  kFormStrx3 = 0x27,
  kFormStrx4 = 0x28,
  kFormAddrx1 = 0x29,
  kFormAddrx2 = 0x2a,
  kFormAddrx3 = 0x2b,
  kFormAddrx4 = 0x2c,
  kFormGnuAddrIndex = 0x1f01,
  kFormGnuStrIndex = 0x1f02,
  kFormGnuRefAlt = 0x1f20,
  kFormGnuStrpAlt = 0x1f21,
};
}  // namespace dw

// Reads one value of `form`; `implicit_const` is the abbreviation's value
// for DW_FORM_implicit_const. False for a form it does not know, whose size
// is then unknown too.
bool ReadForm(Cursor& in, uint64_t form, const UnitEncoding& unit, int64_t implicit_const,
              FormValue& out);

// The text a string form stands for; nullopt for other forms or a
// reference that leads nowhere.
std::optional<std::string_view> StringOf(const FormValue& v, const DwarfSections& sections,
                                         const UnitEncoding& unit);

// The address an address form stands for (DW_FORM_addr, or an index into
// .debug_addr); nullopt for other forms.
std::optional<uint64_t> AddressOf(const FormValue& v, const DwarfSections& sections,
                                  const UnitEncoding& unit);

// True for the forms that carry a plain constant.
bool IsConstant(uint64_t form);

// True for an address that a linker writes in place of code it dropped (0,
// or all ones and the one below).
inline bool IsTombstone(uint64_t address, unsigned address_size) {
  const uint64_t max = address_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * address_size)) - 1;
  return address == 0 || address >= max - 1;
}

}  // namespace shared::logging::internal
