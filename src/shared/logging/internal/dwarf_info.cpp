// Finding the unit, the function and the inlined calls that hold a code
// address, reading as little of .debug_info as the address needs.
#include "shared/logging/internal/dwarf_info.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "shared/logging/internal/dwarf_lines.h"

namespace shared::logging::internal {
namespace {

enum : uint64_t {
  kAtSibling = 0x01,
  kAtName = 0x03,
  kAtStmtList = 0x10,
  kAtLowPc = 0x11,
  kAtHighPc = 0x12,
  kAtCompDir = 0x1b,
  kAtAbstractOrigin = 0x31,
  kAtSpecification = 0x47,
  kAtRanges = 0x55,
  kAtCallFile = 0x58,
  kAtCallLine = 0x59,
  kAtLinkageName = 0x6e,
  kAtStrOffsetsBase = 0x72,
  kAtAddrBase = 0x73,
  kAtRnglistsBase = 0x74,
  kAtMipsLinkageName = 0x2007,
};
enum : uint64_t {
  kTagClassType = 0x02,
  kTagEntryPoint = 0x03,
  kTagLexicalBlock = 0x0b,
  kTagStructureType = 0x13,
  kTagUnionType = 0x17,
  kTagCompileUnit = 0x11,
  kTagInlinedSubroutine = 0x1d,
  kTagModule = 0x1e,
  kTagCatchBlock = 0x25,
  kTagSubprogram = 0x2e,
  kTagTryBlock = 0x32,
  kTagNamespace = 0x39,
  kTagPartialUnit = 0x3c,
};
constexpr unsigned kUnitCompile = 1, kUnitPartial = 3;
// Deeper nesting than this, or longer chains of references, are taken as
// broken input rather than followed.
constexpr int kMaxDepth = 64;
constexpr int kMaxReferences = 16;
// Abbreviation codes are small and dense in practice; a table needing more
// is not read.
constexpr uint64_t kMaxAbbrevCode = uint64_t{1} << 16;
// The unit indexes kept at once (some ten kilobytes each); a stack's frames
// lie in a few units.
constexpr size_t kMaxIndexedUnits = 32;

struct AttrSpec {
  uint64_t attr, form;
  int64_t implicit_const;
};

struct Abbrev {
  uint64_t tag = 0;
  bool children = false;
  uint32_t first = 0, count = 0;  // into Unit::specs
  bool defined = false;
  // The size of all its attributes when no form is of variable size, else
  // -1: entries that are only passed over are skipped in one step.
  int64_t fixed_size = -1;
  // Where its DW_AT_sibling lies among those bytes, and its form; -1 when
  // it has none, or one that follows a value of variable size.
  int64_t sibling_at = -1;
  uint64_t sibling_form = 0;
};

struct Unit {
  std::span<const uint8_t> info;  // the whole .debug_info
  uint64_t offset = 0;            // of its header in .debug_info
  uint64_t end = 0;
  uint64_t first_die = 0;
  UnitEncoding enc;
  std::vector<Abbrev> abbrevs;  // by code
  std::vector<AttrSpec> specs;
  uint64_t base_address = 0;
  std::string_view comp_dir;
  std::optional<uint64_t> stmt_list;
};

// The attributes of one entry that the search looks at; a form of 0 means
// absent.
struct Die {
  uint64_t offset = 0;
  uint64_t tag = 0;
  bool children = false;
  FormValue sibling, name, linkage, low_pc, high_pc, ranges, origin, specification, call_file,
      call_line, stmt_list, comp_dir, str_offsets_base, addr_base, rnglists_base;
};

bool IsFunction(uint64_t tag) { return tag == kTagSubprogram || tag == kTagInlinedSubroutine; }

bool IsType(uint64_t tag) {
  return tag == kTagClassType || tag == kTagStructureType || tag == kTagUnionType;
}

// The entries whose code ranges enclose those of the entries inside them.
bool IsScope(uint64_t tag) {
  switch (tag) {
    case kTagEntryPoint:
    case kTagLexicalBlock:
    case kTagInlinedSubroutine:
    case kTagCatchBlock:
    case kTagSubprogram:
    case kTagTryBlock:
      return true;
    default:
      return false;
  }
}

bool IsTombstone(uint64_t address, unsigned address_size) {
  const uint64_t max = address_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * address_size)) - 1;
  return address == 0 || address >= max - 1;
}

bool ReadAbbrevs(const DwarfSections& s, uint64_t offset, Unit& unit) {
  Cursor in(s.abbrev, offset);
  for (;;) {
    const uint64_t code = in.Uleb();
    if (!in.ok()) return false;
    if (code == 0) return true;
    if (code >= kMaxAbbrevCode) return false;
    Abbrev a;
    a.tag = in.Uleb();
    a.children = in.U8() != 0;
    a.first = static_cast<uint32_t>(unit.specs.size());
    for (;;) {
      AttrSpec spec{in.Uleb(), in.Uleb(), 0};
      if (!in.ok()) return false;
      if (spec.attr == 0 && spec.form == 0) break;
      if (spec.form == dw::kFormImplicitConst) spec.implicit_const = in.Sleb();
      unit.specs.push_back(spec);
    }
    a.count = static_cast<uint32_t>(unit.specs.size()) - a.first;
    a.defined = true;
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
      return enc.version <= 2 ? enc.address_size : enc.offset_size;
    default:
      return std::nullopt;
  }
}

void SizeAbbrevs(Unit& unit) {
  for (Abbrev& a : unit.abbrevs) {
    int64_t size = 0;
    for (uint32_t i = 0; i < a.count && size >= 0; ++i) {
      const AttrSpec& spec = unit.specs[a.first + i];
      if (spec.attr == kAtSibling) {
        a.sibling_at = size;
        a.sibling_form = spec.form;
      }
      const std::optional<unsigned> n = FixedSize(spec.form, unit.enc);
      size = n ? size + *n : -1;
    }
    a.fixed_size = size;
  }
}

// Which entries a reader wants the attributes of.
enum class Want { kAll, kScopes };

enum class Holds { kYes, kNo, kUnknown };

// Reads the entry at the cursor; false at the end of a list of siblings (a
// null entry) or when it does not read. With Want::kScopes an entry that
// holds no code is only passed over where it can be: its offset, tag,
// children and sibling are set, its other attributes left as they were.
bool ReadDie(Cursor& in, const Unit& unit, Die& die, Want want = Want::kAll) {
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
    die.sibling = FormValue{};
    if (a.children && a.sibling_at >= 0) {
      Cursor at(in);
      at.Skip(static_cast<uint64_t>(a.sibling_at));
      ReadForm(at, a.sibling_form, unit.enc, 0, die.sibling);
    }
    in.Skip(static_cast<uint64_t>(a.fixed_size));
    return in.ok();
  }
  if (want == Want::kScopes && !a.children && !IsFunction(a.tag)) {
    die.offset = offset;
    die.tag = a.tag;
    die.children = false;
    for (uint32_t i = 0; i < a.count; ++i) {
      const AttrSpec& spec = unit.specs[a.first + i];
      FormValue v;
      if (!ReadForm(in, spec.form, unit.enc, spec.implicit_const, v)) return false;
    }
    return true;
  }
  die = Die{};
  die.offset = offset;
  die.tag = a.tag;
  die.children = a.children;
  for (uint32_t i = 0; i < a.count; ++i) {
    const AttrSpec& spec = unit.specs[a.first + i];
    FormValue v;
    if (!ReadForm(in, spec.form, unit.enc, spec.implicit_const, v)) return false;
    switch (spec.attr) {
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
      case kAtSpecification:
        die.specification = v;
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

// A reference attribute as an offset in .debug_info; nullopt for references
// into other files (type units, supplementary files).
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

// The unit whose header is at `offset`, with its abbreviations and what its
// top entry says about the whole unit.
std::optional<Unit> LoadUnit(const DwarfSections& s, uint64_t offset) {
  Unit unit;
  unit.info = s.info;
  unit.offset = offset;
  Cursor in(s.info, offset);
  const uint64_t length = in.UnitLength(unit.enc.offset_size);
  unit.end = in.offset() + length;
  if (!in.ok() || unit.end > s.info.size() || unit.end < in.offset()) return std::nullopt;
  unit.enc.version = in.U16();
  uint64_t abbrev_offset = 0;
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
  if (auto low = AddressOf(top.low_pc, s, unit.enc)) unit.base_address = *low;
  if (auto dir = StringOf(top.comp_dir, s, unit.enc)) unit.comp_dir = *dir;
  if (top.stmt_list.form != 0) unit.stmt_list = top.stmt_list.value;
  return unit;
}

// A range visitor: called with [begin, end) for each range of an entry;
// true stops the walk.
using RangeVisit = std::function<bool(uint64_t begin, uint64_t end)>;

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
  const uint64_t all_ones = size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
  uint64_t base = unit.base_address;
  while (in.ok()) {
    const uint64_t begin = in.Fixed(size);
    const uint64_t end = in.Fixed(size);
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

// Visits the code ranges of an entry: kUnknown when it has none, kYes when a
// visit stopped the walk, else kNo.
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
      offset = unit.enc.rnglists_base + table.Fixed(unit.enc.offset_size);
      if (!table.ok()) return Holds::kNo;
    }
    return VisitRangeList(s, unit, offset, visit) ? Holds::kYes : Holds::kNo;
  }
  if (die.low_pc.form == 0) return Holds::kUnknown;
  const std::optional<uint64_t> low = AddressOf(die.low_pc, s, unit.enc);
  if (!low || IsTombstone(*low, unit.enc.address_size)) return Holds::kNo;
  uint64_t high = *low + 1;
  if (die.high_pc.form != 0) {
    if (IsConstant(die.high_pc.form)) {
      high = *low + die.high_pc.value;
    } else if (auto h = AddressOf(die.high_pc, s, unit.enc)) {
      high = *h;
    }
  }
  return *low < high && visit(*low, high) ? Holds::kYes : Holds::kNo;
}

Holds DieHolds(const DwarfSections& s, const Unit& unit, const Die& die, uint64_t pc) {
  return VisitDieRanges(s, unit, die,
                        [pc](uint64_t begin, uint64_t end) { return begin <= pc && pc < end; });
}

bool SkipChildren(Cursor& in, const Unit& unit, int depth);

// Moves past the entry's children, by its sibling reference when it has
// one.
bool SkipSubtree(Cursor& in, const Unit& unit, const Die& die, int depth) {
  if (!die.children) return true;
  if (die.sibling.form != 0) {
    const std::optional<uint64_t> next = ReferenceOf(die.sibling, unit);
    if (next && *next > die.offset && *next <= unit.end) {
      in.Seek(*next);
      return in.ok();
    }
  }
  return SkipChildren(in, unit, depth + 1);
}

bool SkipChildren(Cursor& in, const Unit& unit, int depth) {
  if (depth > kMaxDepth) return false;
  Die die;
  for (;;) {
    if (in.offset() >= unit.end) return false;
    if (!ReadDie(in, unit, die, Want::kScopes)) return in.ok();  // the null entry ends the list
    if (!SkipSubtree(in, unit, die, depth)) return false;
  }
}

// Where the collection of a unit's functions looks: everywhere in
// namespaces and types, or, inside a function, only in the types defined
// there (a lambda's body, a local class's functions) and in nested scopes.
enum class Look { kAll, kLocalTypes };

// Adds the code ranges of every function defined in one list of siblings
// (and below it) to `out`, with the offset of the function's entry.
bool CollectFunctions(Cursor& in, const DwarfSections& s, const Unit& unit,
                      std::vector<DebugInfo::Function>& out, Look look, int depth) {
  if (depth > kMaxDepth) return false;
  Die die;
  for (;;) {
    if (in.offset() >= unit.end) return false;
    if (!ReadDie(in, unit, die, Want::kScopes)) return in.ok();
    if (die.tag == kTagSubprogram) {
      VisitDieRanges(s, unit, die, [&](uint64_t begin, uint64_t end) {
        out.push_back(DebugInfo::Function{begin, end, die.offset});
        return false;
      });
    }
    if (!die.children) continue;
    std::optional<Look> inside;
    const bool scope = die.tag == kTagNamespace || die.tag == kTagModule;
    if ((look == Look::kAll && scope) || (look == Look::kLocalTypes && IsType(die.tag))) {
      inside = Look::kAll;
    } else if (die.tag == kTagSubprogram || die.tag == kTagLexicalBlock) {
      // Types at namespace level hold no code (their functions' bodies are
      // entries of their own); types inside functions may.
      inside = Look::kLocalTypes;
    }
    if (inside) {
      if (!CollectFunctions(in, s, unit, out, *inside, depth + 1) && !in.ok()) return false;
      continue;
    }
    if (!SkipSubtree(in, unit, die, depth)) return false;
  }
}

// Follows the children of a function (from the cursor) down the scopes that
// hold `pc`, adding the inlined calls on the way to `chain`.
void InlinedChain(Cursor& in, const DwarfSections& s, const Unit& unit, uint64_t pc,
                  std::vector<Die>& chain, int depth) {
  if (depth > kMaxDepth) return;
  Die die;
  for (;;) {
    if (in.offset() >= unit.end) return;
    if (!ReadDie(in, unit, die, Want::kScopes)) return;
    // An inlined call without parameters or variables has no children.
    if (!die.children && die.tag != kTagInlinedSubroutine) continue;
    if (IsScope(die.tag) && DieHolds(s, unit, die, pc) == Holds::kYes) {
      if (die.tag == kTagInlinedSubroutine) chain.push_back(die);
      if (die.children) InlinedChain(in, s, unit, pc, chain, depth + 1);
      return;
    }
    if (!SkipSubtree(in, unit, die, depth)) return;
  }
}

// Reads the entry at `offset`, in whichever unit holds it.
std::optional<Die> DieAt(const DwarfSections& s, const Unit& unit, uint64_t offset,
                         std::optional<Unit>& other) {
  const Unit* holder = &unit;
  if (offset < unit.first_die || offset >= unit.end) {
    holder = nullptr;
    if (!other || offset < other->first_die || offset >= other->end) {
      other.reset();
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
    if (other && offset >= other->first_die && offset < other->end) holder = &*other;
  }
  if (holder == nullptr) return std::nullopt;
  Cursor in(s.info, offset);
  Die die;
  if (!ReadDie(in, *holder, die)) return std::nullopt;
  return die;
}

// The entries that enclose the one at `target`, outermost first, found by
// going down the tree from the unit's top; false when `target` is no entry.
bool PathTo(Cursor& in, const Unit& unit, uint64_t target, std::vector<Die>& path, int depth);

// `die` with all its attributes, where it was passed over.
Die Whole(const Unit& unit, const Die& die) {
  Die whole;
  Cursor again(unit.info, die.offset);
  if (!ReadDie(again, unit, whole)) return die;
  return whole;
}

bool PathTo(Cursor& in, const Unit& unit, uint64_t target, std::vector<Die>& path, int depth) {
  if (depth > kMaxDepth) return false;
  Die die;
  for (;;) {
    if (in.offset() > target || in.offset() >= unit.end) return false;
    if (!ReadDie(in, unit, die, Want::kScopes)) return false;
    if (die.offset == target) return true;
    if (!die.children) continue;
    std::optional<uint64_t> next;
    if (die.sibling.form != 0) next = ReferenceOf(die.sibling, unit);
    if (next && *next > die.offset && *next <= unit.end) {
      if (target >= *next) {
        in.Seek(*next);
        continue;
      }
      path.push_back(Whole(unit, die));
      return PathTo(in, unit, target, path, depth + 1);
    }
    path.push_back(Whole(unit, die));
    if (PathTo(in, unit, target, path, depth + 1)) return true;
    path.pop_back();
    if (!in.ok()) return false;
  }
}

std::string NameOf(const DwarfSections& s, const Unit& unit, const Die& die, bool linkage,
                   int references);

// "a::b::" for an entry inside namespace a and class b: the scopes that
// enclose it, each named as a function's name would be.
std::string ScopeOf(const DwarfSections& s, const Unit& unit, uint64_t offset, int references) {
  std::vector<Die> path;
  Cursor in(s.info, unit.first_die);
  if (!PathTo(in, unit, offset, path, 0)) return {};
  std::string scope;
  for (const Die& d : path) {
    std::string part;
    switch (d.tag) {
      case kTagCompileUnit:
      case kTagPartialUnit:
        continue;
      case kTagNamespace:
        part = StringOf(d.name, s, unit.enc).value_or("(anonymous namespace)");
        break;
      case kTagClassType:
      case kTagStructureType:
      case kTagUnionType:
        part = StringOf(d.name, s, unit.enc).value_or("{lambda}");
        break;
      case kTagSubprogram:
        part = NameOf(s, unit, d, false, references + 1);
        break;
      default:
        continue;
    }
    if (part.empty()) continue;
    scope += part;
    scope += "::";
  }
  return scope;
}

// What the function an entry stands for is called: its linkage name (when
// `linkage`), else what the entry it refers to (the abstract instance, or
// the declaration) is called, else its own name within its scopes.
std::string NameOf(const DwarfSections& s, const Unit& unit, const Die& die, bool linkage,
                   int references) {
  if (linkage) {
    if (auto name = StringOf(die.linkage, s, unit.enc)) return std::string(*name);
  }
  if (references >= kMaxReferences) return {};
  for (const FormValue* ref : {&die.origin, &die.specification}) {
    if (ref->form == 0) continue;
    std::optional<Unit> other;
    const std::optional<uint64_t> at = ReferenceOf(*ref, unit);
    if (!at) continue;
    const std::optional<Die> target = DieAt(s, unit, *at, other);
    if (!target) continue;
    std::string name = NameOf(s, other ? *other : unit, *target, linkage, references + 1);
    if (!name.empty()) return name;
  }
  if (auto name = StringOf(die.name, s, unit.enc)) {
    return ScopeOf(s, unit, die.offset, references) + std::string(*name);
  }
  return {};
}

// Of ranges sorted by their start, one that holds `pc`. They do not
// overlap, but the one before `pc` may have ended while an earlier, longer
// one (around a gap) still holds it: a few are tried.
template <class Range>
const Range* Holder(const std::vector<Range>& ranges, uint64_t pc) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), pc,
                                [](uint64_t p, const Range& r) { return p < r.begin; });
  for (auto it = after; it != ranges.begin() && after - it < 8;) {
    --it;
    if (pc < it->end) return &*it;
  }
  return nullptr;
}

// The index of `unit` in `units`, made the first time it is asked for.
const DebugInfo::UnitIndex& IndexOf(const DwarfSections& sections,
                                    std::unordered_map<uint64_t, DebugInfo::UnitIndex>& units,
                                    const Unit& unit) {
  using Function = DebugInfo::Function;
  if (auto known = units.find(unit.offset); known != units.end()) return known->second;
  if (units.size() >= kMaxIndexedUnits) units.clear();
  DebugInfo::UnitIndex& index = units[unit.offset];
  Cursor in(sections.info, unit.first_die);
  Die top;
  if (ReadDie(in, unit, top) && top.children) {
    CollectFunctions(in, sections, unit, index.functions, Look::kAll, 1);
  }
  std::sort(index.functions.begin(), index.functions.end(),
            [](const Function& a, const Function& b) { return a.begin < b.begin; });
  index.functions.shrink_to_fit();
  if (unit.stmt_list) {
    index.lines = LineProgram::Read(sections, *unit.stmt_list, unit.enc, unit.comp_dir);
  }
  if (index.lines) {
    index.sequences = index.lines->Sequences();
    std::sort(index.sequences.begin(), index.sequences.end(),
              [](const LineProgram::Sequence& a, const LineProgram::Sequence& b) {
                return a.begin < b.begin;
              });
    index.sequences.shrink_to_fit();
  }
  return index;
}

}  // namespace

void DebugInfo::Index() {
  indexed_ = true;
  std::vector<uint64_t> listed;
  Cursor in(sections_.aranges);
  while (in.ok() && !in.AtEnd()) {
    const uint64_t set_begin = in.offset();
    unsigned offset_size = 4;
    const uint64_t length = in.UnitLength(offset_size);
    const uint64_t set_end = in.offset() + length;
    in.U16();  // version
    const uint64_t unit = in.Fixed(offset_size);
    const unsigned address_size = in.U8();
    const unsigned segment_size = in.U8();
    if (!in.ok() || set_end > sections_.aranges.size() || set_end <= set_begin ||
        (address_size != 4 && address_size != 8) || segment_size != 0) {
      break;
    }
    listed.push_back(unit);
    // The tuples start at a multiple of their own size from the set's start.
    const uint64_t tuple = 2ull * address_size;
    in.Seek(set_begin + ((in.offset() - set_begin + tuple - 1) / tuple) * tuple);
    while (in.ok() && in.offset() + tuple <= set_end) {
      const uint64_t begin = in.Fixed(address_size);
      const uint64_t size = in.Fixed(address_size);
      if (begin == 0 && size == 0) break;
      if (!IsTombstone(begin, address_size) && size > 0) {
        ranges_.push_back(Range{begin, begin + size, unit});
      }
    }
    in.Seek(set_end);
  }
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  ranges_.shrink_to_fit();
  std::sort(listed.begin(), listed.end());
  Cursor units(sections_.info);
  while (units.ok() && !units.AtEnd()) {
    const uint64_t offset = units.offset();
    unsigned offset_size = 4;
    const uint64_t length = units.UnitLength(offset_size);
    const uint64_t next = units.offset() + length;
    if (!units.ok() || next <= offset) break;
    if (!std::binary_search(listed.begin(), listed.end(), offset)) unlisted_.push_back(offset);
    units.Seek(next);
  }
}

std::optional<uint64_t> DebugInfo::UnitOf(uint64_t pc) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), pc,
                                [](uint64_t p, const Range& r) { return p < r.begin; });
  if (after != ranges_.begin() && pc < std::prev(after)->end) return std::prev(after)->unit;
  return std::nullopt;
}

std::vector<SourceFrame> DebugInfo::FramesAt(uint64_t pc) {
  std::vector<SourceFrame> frames;
  const DwarfSections& sections = sections_;
  if (sections.info.empty() || sections.abbrev.empty()) return frames;
  if (!indexed_) Index();
  std::optional<Unit> unit;
  if (auto offset = UnitOf(pc)) {
    unit = LoadUnit(sections, *offset);
  } else {
    for (const uint64_t offset : unlisted_) {
      std::optional<Unit> candidate = LoadUnit(sections, offset);
      if (!candidate) continue;
      Cursor top(sections.info, candidate->first_die);
      Die die;
      if (ReadDie(top, *candidate, die) && DieHolds(sections, *candidate, die, pc) == Holds::kYes) {
        unit = std::move(candidate);
        break;
      }
    }
  }
  if (!unit) return frames;

  const UnitIndex& index = IndexOf(sections, units_, *unit);
  const std::optional<LineProgram>& lines = index.lines;
  SourceFrame innermost;
  if (const auto* sequence = Holder(index.sequences, pc)) {
    if (auto row = lines->FindIn(*sequence, pc)) {
      innermost.file = lines->FilePath(row->file);
      innermost.line = row->line;
    }
  }

  std::vector<Die> chain;
  if (const Function* function = Holder(index.functions, pc)) {
    Cursor in(sections.info, function->die);
    Die die;
    if (ReadDie(in, *unit, die)) {
      chain.push_back(die);
      if (die.children) InlinedChain(in, sections, *unit, pc, chain, 1);
    }
  }

  // Innermost first: each function is at the place where the next inner
  // one was called, the innermost at the row of `pc`.
  frames.push_back(std::move(innermost));
  for (size_t i = chain.size(); i-- > 0;) {
    frames.back().function = NameOf(sections, *unit, chain[i], true, 0);
    if (i == 0) break;
    SourceFrame outer;
    if (lines && chain[i].call_file.form != 0)
      outer.file = lines->FilePath(chain[i].call_file.value);
    outer.line = chain[i].call_line.value;
    frames.push_back(std::move(outer));
  }
  return frames;
}

}  // namespace shared::logging::internal
