// Finding the unit, the function and the inlined calls that hold a code
// address, reading as little of .debug_info as the address needs.
#include "shared/logging/internal/dwarf_info.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "shared/logging/internal/dwarf_lines.h"
#include "shared/logging/internal/dwarf_unit.h"

namespace shared::logging::internal {
namespace {

// Longer chains of references are taken as broken input rather than
// followed.
constexpr int kMaxReferences = 16;
// The unit indexes kept at once (some ten kilobytes each); a stack's frames
// lie in a few units.
constexpr size_t kMaxIndexedUnits = 32;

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

// The entries that enclose the one at `target`, outermost first, found by
// going down the tree from the unit's top; false when `target` is no entry.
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
  std::optional<Unit> other;  // a unit the references lead to, kept for the next one
  for (const FormValue* ref : {&die.origin, &die.declaration}) {
    if (ref->form == 0) continue;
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
