// The entries of DWARF's .debug_info (versions 2 to 5): a unit with its
// abbreviations, the attributes of an entry that naming code looks at, the
// code ranges an entry covers, and moving over entries and whole subtrees.
// Plain values over borrowed sections; nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shared/logging/internal/dwarf_format.h"

namespace shared::logging::internal {

// The attributes and tags the readers look at.
enum : uint64_t {
  kAtSibling = 0x01,
  kAtName = 0x03,
  kAtStmtList = 0x10,
  kAtLowPc = 0x11,
  kAtHighPc = 0x12,
  kAtCompDir = 0x1b,
  kAtAbstractOrigin = 0x31,
  kAtDeclarationRef = 0x47,  // an out-of-line definition's link to its declaration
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

// Deeper nesting than this is taken as broken input rather than followed.
constexpr int kMaxDepth = 64;

// One attribute of an abbreviation: its name and form.
struct AttrForm {
  uint64_t attr, form;
  int64_t implicit_const;
};

// One abbreviation: the tag, children and attributes of the entries that
// name its code.
struct Abbrev {
  uint64_t tag = 0;
  bool children = false;
  uint32_t first = 0, count = 0;  // into Unit::attr_forms
  bool defined = false;
  // The size of all its attributes when no form is of variable size, else
  // -1: entries that are only passed over are skipped in one step.
  int64_t fixed_size = -1;
  // Where its DW_AT_sibling lies among those bytes, and its form; -1 when
  // it has none, or one that follows a value of variable size.
  int64_t sibling_at = -1;
  uint64_t sibling_form = 0;
};

// A unit of .debug_info with its abbreviations, as one look-up reads it.
struct Unit {
  std::span<const uint8_t> info;  // the whole .debug_info
  uint64_t offset = 0;            // of its header in .debug_info
  uint64_t end = 0;
  uint64_t first_die = 0;
  UnitEncoding enc;
  std::vector<Abbrev> abbrevs;  // by code
  std::vector<AttrForm> attr_forms;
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
  FormValue sibling, name, linkage, low_pc, high_pc, ranges, origin, declaration, call_file,
      call_line, stmt_list, comp_dir, str_offsets_base, addr_base, rnglists_base;
};

inline bool IsFunction(uint64_t tag) {
  return tag == kTagSubprogram || tag == kTagInlinedSubroutine;
}

inline bool IsType(uint64_t tag) {
  return tag == kTagClassType || tag == kTagStructureType || tag == kTagUnionType;
}

// The entries whose code ranges enclose those of the entries inside them.
inline bool IsScope(uint64_t tag) {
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

// The unit whose header is at `offset`, with its abbreviations and what its
// top entry says about the whole unit; nullopt when it does not read.
std::optional<Unit> LoadUnit(const DwarfSections& s, uint64_t offset);

// Which entries a reader wants the attributes of.
enum class Want { kAll, kScopes };

// Reads the entry at the cursor; false at the end of a list of siblings (a
// null entry) or when it does not read. With Want::kScopes an entry that
// holds no code is only passed over where it can be: its offset, tag,
// children and sibling are set, its other attributes left as they were.
bool ReadDie(Cursor& in, const Unit& unit, Die& die, Want want = Want::kAll);

// `die` with all its attributes, where it was passed over.
Die Whole(const Unit& unit, const Die& die);

// Reads the entry at `offset`, in `unit` or else in the unit that holds
// it, which is loaded into `other` (and kept there for the next call).
std::optional<Die> DieAt(const DwarfSections& s, const Unit& unit, uint64_t offset,
                         std::optional<Unit>& other);

// A reference attribute as an offset in .debug_info; nullopt for references
// into other files (type units, supplementary files).
std::optional<uint64_t> ReferenceOf(const FormValue& v, const Unit& unit);

// Moves past the entry's children, by its sibling reference when it has
// one; false when they do not read.
bool SkipSubtree(Cursor& in, const Unit& unit, const Die& die, int depth);

enum class Holds { kYes, kNo, kUnknown };

// A range visitor: called with [begin, end) for each code range of an
// entry; true stops the walk.
using RangeVisit = std::function<bool(uint64_t begin, uint64_t end)>;

// Visits the code ranges of an entry: kUnknown when it has none, kYes when a
// visit stopped the walk, else kNo.
Holds VisitDieRanges(const DwarfSections& s, const Unit& unit, const Die& die,
                     const RangeVisit& visit);

// Whether the entry's code ranges hold `pc`.
Holds DieHolds(const DwarfSections& s, const Unit& unit, const Die& die, uint64_t pc);

}  // namespace shared::logging::internal
