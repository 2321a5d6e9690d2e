// Reading .debug_info's units and entries: abbreviations, attributes,
// code ranges (.debug_ranges and .debug_rnglists), and skipping subtrees.
#include "shared/logging/internal/dwarf_unit.h"

namespace shared::logging::internal {
namespace {

// Abbreviation codes are small and dense in practice; a table needing more
// is not read.
constexpr uint64_t kMaxAbbrevCode = uint64_t{1} << 16;
// The version 5 unit types LoadUnit accepts. Other types, such as type and skeleton units, carry
// further header fields that it does not parse, so it refuses them.
constexpr unsigned kUnitCompile = 1, kUnitPartial = 3;

// Fills unit.abbrevs and unit.attr_forms from the table at `offset`, up to the code 0 that ends
// it. Sizes stay at their defaults until SizeAbbrevs runs.
bool ReadAbbrevs(const DwarfSections& s, uint64_t offset, Unit& unit) {
  Cursor in(s.abbrev, offset);
  for (;;) {
    const uint64_t code = in.Uleb();
    if (!in.ok()) return false;
    if (code == 0) return true;
    // The code becomes an index into unit.abbrevs below, so a corrupt one is refused before it can
    // ask for a huge allocation.
    if (code >= kMaxAbbrevCode) return false;
    Abbrev a;
    a.tag = in.Uleb();
    a.children = in.U8() != 0;
    // An index rather than a pointer, since attr_forms is shared by all abbreviations and may move
    // as it grows. If it holds 5 pairs here and 8 after the loop, first is 5 and count is 3.
    a.first = static_cast<uint32_t>(unit.attr_forms.size());
    for (;;) {
      // Braces evaluate their initialisers left to right, so the attribute is read before its
      // form.
      AttrForm af{in.Uleb(), in.Uleb(), 0};
      if (!in.ok()) return false;
      if (af.attr == 0 && af.form == 0) break;
      // The value of this form is stored here, not in the entries. Left unread, it would be taken
      // for the next attribute's name.
      if (af.form == dw::kFormImplicitConst) af.implicit_const = in.Sleb();
      unit.attr_forms.push_back(af);
    }
    a.count = static_cast<uint32_t>(unit.attr_forms.size()) - a.first;
    a.defined = true;
    // Gaps between codes stay as entries with `defined` false, which ReadDie refuses. A code that
    // appears twice keeps its last definition.
    if (unit.abbrevs.size() <= code) unit.abbrevs.resize(code + 1);
    unit.abbrevs[code] = a;
  }
}

// The size of a value of `form` when it does not depend on the value.
std::optional<unsigned> FixedSize(uint64_t form, const UnitEncoding& enc) {
  switch (form) {
    case dw::kFormFlagPresent:
    case dw::kFormImplicitConst:
      return 0;
    case dw::kFormData1:
    case dw::kFormRef1:
    case dw::kFormFlag:
    case dw::kFormStrx1:
    case dw::kFormAddrx1:
      return 1;
    case dw::kFormData2:
    case dw::kFormRef2:
    case dw::kFormStrx2:
    case dw::kFormAddrx2:
      return 2;
    case dw::kFormStrx3:
    case dw::kFormAddrx3:
      return 3;
    case dw::kFormData4:
    case dw::kFormRef4:
    case dw::kFormRefSup4:
    case dw::kFormStrx4:
    case dw::kFormAddrx4:
      return 4;
    case dw::kFormData8:
    case dw::kFormRef8:
    case dw::kFormRefSig8:
    case dw::kFormRefSup8:
      return 8;
    case dw::kFormData16:
      return 16;
    case dw::kFormAddr:
      return enc.address_size;
    case dw::kFormStrp:
    case dw::kFormLineStrp:
    case dw::kFormSecOffset:
    case dw::kFormStrpSup:
    case dw::kFormGnuRefAlt:
    case dw::kFormGnuStrpAlt:
      return enc.offset_size;
    case dw::kFormRefAddr:
      // Version 2 gave this form the size of an address; later versions give it the size of a
      // section offset.
      return enc.version <= 2 ? enc.address_size : enc.offset_size;
    default:
      // LEB128 numbers, blocks, inline strings and unknown forms end here. One of them is enough
      // to have the whole abbreviation read value by value.
      return std::nullopt;
  }
}

// Needs unit.enc complete, since address and offset sizes enter the sums. With 4-byte offsets, the
// forms data1, strp and a ref4 sibling add up as 1, 5 and 9: sibling_at is 5 and fixed_size 9.
void SizeAbbrevs(Unit& unit) {
  for (Abbrev& a : unit.abbrevs) {
    int64_t size = 0;
    for (uint32_t i = 0; i < a.count && size >= 0; ++i) {
      const AttrForm& af = unit.attr_forms[a.first + i];
      // Recorded before the sibling's own size is added, so it marks where the value starts. After
      // a form of variable size the loop has already ended and sibling_at stays -1.
      if (af.attr == kAtSibling) {
        a.sibling_at = size;
        a.sibling_form = af.form;
      }
      const std::optional<unsigned> n = FixedSize(af.form, unit.enc);
      size = n ? size + *n : -1;
    }
    a.fixed_size = size;
  }
}

}  // namespace

// On success the cursor stands just past the entry's attributes, at its first child if it has any.
// A null entry returns false with the cursor still good, which SkipChildren takes as the end of
// the list.
bool ReadDie(Cursor& in, const Unit& unit, Die& die, Want want) {
  const uint64_t offset = in.offset();
  const uint64_t code = in.Uleb();
  if (!in.ok() || code == 0 || code >= unit.abbrevs.size() || !unit.abbrevs[code].defined) {
    return false;
  }
  const Abbrev& a = unit.abbrevs[code];
  // Of an entry of fixed size that holds no code, the sibling is all a
  // reader passing over it needs: read in place, the rest skipped.
  if (want == Want::kScopes && !IsScope(a.tag) && a.fixed_size >= 0) {
    die.offset = offset;
    die.tag = a.tag;
    die.children = a.children;
    // SkipChildren reuses one Die for a whole list. A sibling left over from the entry before
    // would send SkipSubtree to the wrong place.
    die.sibling = FormValue{};
    if (a.children && a.sibling_at >= 0) {
      // A copy, so that `in` stays at the start of the attributes, from where fixed_size is
      // counted.
      Cursor at(in);
      at.Skip(static_cast<uint64_t>(a.sibling_at));
      ReadForm(at, a.sibling_form, unit.enc, 0, die.sibling);
    }
    in.Skip(static_cast<uint64_t>(a.fixed_size));
    return in.ok();
  }
  // Without children there is no subtree to jump over, so SkipSubtree never looks at the sibling
  // and it is not stored. The values are read only to move the cursor past them.
  if (want == Want::kScopes && !a.children && !IsFunction(a.tag)) {
    die.offset = offset;
    die.tag = a.tag;
    die.children = false;
    for (uint32_t i = 0; i < a.count; ++i) {
      const AttrForm& af = unit.attr_forms[a.first + i];
      FormValue v;
      if (!ReadForm(in, af.form, unit.enc, af.implicit_const, v)) return false;
    }
    return true;
  }
  // Clears what an earlier entry left in `die`, so that an attribute missing here has form 0.
  die = Die{};
  die.offset = offset;
  die.tag = a.tag;
  die.children = a.children;
  for (uint32_t i = 0; i < a.count; ++i) {
    const AttrForm& af = unit.attr_forms[a.first + i];
    FormValue v;
    if (!ReadForm(in, af.form, unit.enc, af.implicit_const, v)) return false;
    switch (af.attr) {
      case kAtSibling:
        die.sibling = v;
        break;
      case kAtName:
        die.name = v;
        break;
      case kAtLinkageName:
      case kAtMipsLinkageName:
        die.linkage = v;
        break;
      case kAtLowPc:
        die.low_pc = v;
        break;
      case kAtHighPc:
        die.high_pc = v;
        break;
      case kAtRanges:
        die.ranges = v;
        break;
      case kAtAbstractOrigin:
        die.origin = v;
        break;
      case kAtDeclarationRef:
        die.declaration = v;
        break;
      case kAtCallFile:
        die.call_file = v;
        break;
      case kAtCallLine:
        die.call_line = v;
        break;
      case kAtStmtList:
        die.stmt_list = v;
        break;
      case kAtCompDir:
        die.comp_dir = v;
        break;
      case kAtStrOffsetsBase:
        die.str_offsets_base = v;
        break;
      case kAtAddrBase:
        die.addr_base = v;
        break;
      case kAtRnglistsBase:
        die.rnglists_base = v;
        break;
      default:
        break;
    }
  }
  return true;
}

// The first group counts from the unit's header, the other from the start of .debug_info: a ref4
// of 0x2b in a unit at 0x100 gives 0x12b.
std::optional<uint64_t> ReferenceOf(const FormValue& v, const Unit& unit) {
  switch (v.form) {
    case dw::kFormRef1:
    case dw::kFormRef2:
    case dw::kFormRef4:
    case dw::kFormRef8:
    case dw::kFormRefUdata:
      return unit.offset + v.value;
    case dw::kFormRefAddr:
      return v.value;
    default:
      return std::nullopt;
  }
}

std::optional<Unit> LoadUnit(const DwarfSections& s, uint64_t offset) {
  Unit unit;
  unit.info = s.info;
  unit.offset = offset;
  Cursor in(s.info, offset);
  // UnitLength also sets offset_size, which the fixed-size reads below depend on. The length
  // counts from the byte after the length field.
  const uint64_t length = in.UnitLength(unit.enc.offset_size);
  unit.end = in.offset() + length;
  // The last test catches a length so large that the sum wrapped around.
  if (!in.ok() || unit.end > s.info.size() || unit.end < in.offset()) return std::nullopt;
  unit.enc.version = in.U16();
  uint64_t abbrev_offset = 0;
  // Version 5 puts the unit type and address size before the abbreviation offset; earlier versions
  // have the address size after it.
  if (unit.enc.version >= 5) {
    const unsigned type = in.U8();
    if (type != kUnitCompile && type != kUnitPartial) return std::nullopt;
    unit.enc.address_size = in.U8();
    abbrev_offset = in.Fixed(unit.enc.offset_size);
  } else if (unit.enc.version >= 2) {
    abbrev_offset = in.Fixed(unit.enc.offset_size);
    unit.enc.address_size = in.U8();
  } else {
    return std::nullopt;
  }
  if (!in.ok() || (unit.enc.address_size != 4 && unit.enc.address_size != 8)) return std::nullopt;
  unit.first_die = in.offset();
  if (!ReadAbbrevs(s, abbrev_offset, unit)) return std::nullopt;
  SizeAbbrevs(unit);

  Die top;
  if (!ReadDie(in, unit, top)) return std::nullopt;
  if (top.tag != kTagCompileUnit && top.tag != kTagPartialUnit) return std::nullopt;
  // The bases first: the other attributes of the same entry may need them.
  unit.enc.str_offsets_base = top.str_offsets_base.value;
  unit.enc.addr_base = top.addr_base.value;
  unit.enc.rnglists_base = top.rnglists_base.value;
  // Without a usable low_pc the base address stays 0, and range lists then hold plain addresses
  // unless they set a base themselves.
  if (auto low = AddressOf(top.low_pc, s, unit.enc)) unit.base_address = *low;
  if (auto dir = StringOf(top.comp_dir, s, unit.enc)) unit.comp_dir = *dir;
  // Kept as an optional because 0 is a valid offset: that of the first line program.
  if (top.stmt_list.form != 0) unit.stmt_list = top.stmt_list.value;
  return unit;
}

namespace {

// Visits the ranges in .debug_rnglists (version 5) at `offset`; true when a
// visit stopped the walk.
bool VisitRangeList(const DwarfSections& s, const Unit& unit, uint64_t offset,
                    const RangeVisit& visit) {
  Cursor in(s.rnglists, offset);
  uint64_t base = unit.base_address;
  // A unit's own base may well be 0; one the list sets to 0 is a linker's
  // mark for code it dropped.
  bool dropped = false;
  const unsigned size = unit.enc.address_size;
  auto indexed = [&](uint64_t index) {
    return AddressOf(FormValue{dw::kFormAddrx, index, {}}, s, unit.enc).value_or(0);
  };
  // Passes on only ranges that are neither empty nor marked as dropped. Its result is true only
  // when the visitor asked to stop, so a filtered range lets the walk go on.
  auto range = [&](uint64_t begin, uint64_t end) {
    return !IsTombstone(begin, size) && begin < end && visit(begin, end);
  };
  while (in.ok()) {
    switch (in.U8()) {
      case 0:  // end_of_list
        return false;
      case 1:  // base_addressx
        base = indexed(in.Uleb());
        dropped = IsTombstone(base, size);
        break;
      case 2: {  // startx_endx
        // The start is read in a statement of its own because the order in which call arguments
        // are evaluated is unspecified, and the operands must be read in turn.
        const uint64_t begin = indexed(in.Uleb());
        if (range(begin, indexed(in.Uleb()))) return true;
        break;
      }
      case 3: {  // startx_length
        const uint64_t begin = indexed(in.Uleb());
        if (range(begin, begin + in.Uleb())) return true;
        break;
      }
      case 4: {  // offset_pair
        const uint64_t begin = in.Uleb();
        const uint64_t end = in.Uleb();
        // With base 0x1000, the pair 0x20, 0x50 is visited as [0x1020, 0x1050). The other kinds of
        // range carry their own start and ignore both `base` and `dropped`.
        if (!dropped && range(base + begin, base + end)) return true;
        break;
      }
      case 5:  // base_address
        base = in.Fixed(size);
        dropped = IsTombstone(base, size);
        break;
      case 6: {  // start_end
        const uint64_t begin = in.Fixed(size);
        if (range(begin, in.Fixed(size))) return true;
        break;
      }
      case 7: {  // start_length
        const uint64_t begin = in.Fixed(size);
        if (range(begin, begin + in.Uleb())) return true;
        break;
      }
      default:
        // The operands of an unknown kind have no known size, so nothing after it can be read.
        return false;
    }
  }
  return false;
}

// The same for .debug_ranges (before version 5): pairs relative to a base
// address, a pair whose first is all ones setting a new base.
bool VisitRanges(const DwarfSections& s, const Unit& unit, uint64_t offset,
                 const RangeVisit& visit) {
  Cursor in(s.ranges, offset);
  const unsigned size = unit.enc.address_size;
  // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For four
  // bytes this gives 0xffffffff.
  const uint64_t all_ones = size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
  uint64_t base = unit.base_address;
  while (in.ok()) {
    const uint64_t begin = in.Fixed(size);
    const uint64_t end = in.Fixed(size);
    // Only a pair of zeros ends the list; an empty pair such as 8, 8 is passed over below.
    if (!in.ok() || (begin == 0 && end == 0)) return false;
    if (begin == all_ones) {
      base = end;
      continue;
    }
    if (!IsTombstone(base + begin, size) && begin < end && visit(base + begin, base + end)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A range list takes precedence over low_pc, which in an entry with both, such as a unit's top
// entry, may serve only as the base. kUnknown means the entry has neither; kNo also covers ranges
// that were dropped or could not be read.
Holds VisitDieRanges(const DwarfSections& s, const Unit& unit, const Die& die,
                     const RangeVisit& visit) {
  if (die.ranges.form != 0) {
    if (unit.enc.version < 5) {
      return VisitRanges(s, unit, die.ranges.value, visit) ? Holds::kYes : Holds::kNo;
    }
    uint64_t offset = die.ranges.value;
    if (die.ranges.form == dw::kFormRnglistx) {
      // An index into the offsets that follow the list's header, which are
      // relative to that same base.
      Cursor table(s.rnglists, unit.enc.rnglists_base + die.ranges.value * unit.enc.offset_size);
      // With a base of 12, index 2 and 4-byte offsets, the table is read at 20; a value of 64
      // there puts the list at 76.
      offset = unit.enc.rnglists_base + table.Fixed(unit.enc.offset_size);
      if (!table.ok()) return Holds::kNo;
    }
    return VisitRangeList(s, unit, offset, visit) ? Holds::kYes : Holds::kNo;
  }
  if (die.low_pc.form == 0) return Holds::kUnknown;
  const std::optional<uint64_t> low = AddressOf(die.low_pc, s, unit.enc);
  if (!low || IsTombstone(*low, unit.enc.address_size)) return Holds::kNo;
  // An entry with low_pc alone covers that single address.
  uint64_t high = *low + 1;
  if (die.high_pc.form != 0) {
    // A constant high_pc is a length: low_pc 0x4000 and high_pc 0x30 end at 0x4030. In an address
    // form it is the end itself.
    if (IsConstant(die.high_pc.form)) {
      high = *low + die.high_pc.value;
    } else if (auto h = AddressOf(die.high_pc, s, unit.enc)) {
      high = *h;
    }
  }
  return *low < high && visit(*low, high) ? Holds::kYes : Holds::kNo;
}

// The end is exclusive, so an address where one function ends and the next begins belongs to the
// second alone.
Holds DieHolds(const DwarfSections& s, const Unit& unit, const Die& die, uint64_t pc) {
  return VisitDieRanges(s, unit, die,
                        [pc](uint64_t begin, uint64_t end) { return begin <= pc && pc < end; });
}

namespace {
// Declared early because SkipSubtree and SkipChildren call each other.
bool SkipChildren(Cursor& in, const Unit& unit, int depth);
}  // namespace

// The cursor must stand just past the attributes of `die`, where ReadDie leaves it, because an
// entry without a usable sibling is skipped by reading on from there.
bool SkipSubtree(Cursor& in, const Unit& unit, const Die& die, int depth) {
  if (!die.children) return true;
  if (die.sibling.form != 0) {
    const std::optional<uint64_t> next = ReferenceOf(die.sibling, unit);
    // Only a jump forward within the unit is followed. One that pointed back could make the walk
    // go round for ever; any other target falls back to reading the children.
    if (next && *next > die.offset && *next <= unit.end) {
      in.Seek(*next);
      return in.ok();
    }
  }
  return SkipChildren(in, unit, depth + 1);
}

namespace {

bool SkipChildren(Cursor& in, const Unit& unit, int depth) {
  // Each level of nesting is a level of recursion, so this also bounds the stack.
  if (depth > kMaxDepth) return false;
  Die die;
  for (;;) {
    // A list must end with its null entry; reaching the unit's end first counts as a failure.
    if (in.offset() >= unit.end) return false;
    if (!ReadDie(in, unit, die, Want::kScopes)) return in.ok();  // the null entry ends the list
    if (!SkipSubtree(in, unit, die, depth)) return false;
  }
}

}  // namespace

// Tries `unit`, then the unit kept in `other`, then searches the section. An entry found in
// `other` has references relative to that unit, so they must be resolved with it and not with
// `unit`.
std::optional<Die> DieAt(const DwarfSections& s, const Unit& unit, uint64_t offset,
                         std::optional<Unit>& other) {
  const Unit* holder = &unit;
  if (offset < unit.first_die || offset >= unit.end) {
    holder = nullptr;
    if (!other || offset < other->first_die || offset >= other->end) {
      other.reset();
      // Steps from header to header by length alone, and loads only the unit it needs. Units are
      // met in ascending order, so the first that ends past `offset` is the one to load.
      Cursor in(s.info);
      while (in.ok() && !in.AtEnd()) {
        const uint64_t begin = in.offset();
        unsigned offset_size = 4;
        const uint64_t next = in.offset() + in.UnitLength(offset_size);
        if (!in.ok() || next <= begin) break;
        if (offset < next) {
          other = LoadUnit(s, begin);
          break;
        }
        in.Seek(next);
      }
    }
    // Checked again because loading may have failed, or `offset` may point into the unit's header
    // rather than at an entry.
    if (other && offset >= other->first_die && offset < other->end) holder = &*other;
  }
  if (holder == nullptr) return std::nullopt;
  Cursor in(s.info, offset);
  Die die;
  if (!ReadDie(in, *holder, die)) return std::nullopt;
  return die;
}

// Reads again from die.offset with Want::kAll, so `unit` must be the one `die` came from. If that
// fails, `die` is returned as it was.
Die Whole(const Unit& unit, const Die& die) {
  Die whole;
  Cursor again(unit.info, die.offset);
  if (!ReadDie(again, unit, whole)) return die;
  return whole;
}

}  // namespace shared::logging::internal
