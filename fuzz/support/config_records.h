// Records for the configuration fuzz targets: one that holds every value kind
// the configuration library knows (and every field annotation), the agent's
// own records, and the comparison of two values as documents.
#pragma once

#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commons/time.h"
#include "config/describe_records.h"
#include "fuzz_support.h"
#include "shared/config/describe.h"

namespace fuzz {

// Sample configuration records and the means to compare them. Describe specialisations turn the
// three plain structs into lists of FieldInfo, each pairing a key with a member pointer.
// SameDocument has two targets encode themselves into Node trees and gives these to SameNode,
// which walks both in step and leaves numbers to SameNumber. Show turns such a tree into text for
// a failure message. The functions keep no state between calls.
struct Inner {
  std::string Name;
  int32_t Weight = 0;
  std::vector<std::string> Tags;
};

struct Embedded {
  std::string Zone;
};

// The built-in numbers and the flag have initialisers, so that a fresh record holds zeros; without
// them, comparing two fresh records would read indeterminate values.
struct Mixed {
  std::string Text;
  bool Flag = false;
  int8_t Small = 0;
  uint16_t Port = 0;
  int64_t Big = 0;
  uint64_t Huge = 0;
  double Ratio = 0;
  float Share = 0;
  std::optional<std::string> Maybe;
  std::optional<commons::Time> When;
  commons::Time At;
  std::vector<int32_t> Numbers;
  std::map<std::string, std::string> Labels;
  std::map<std::string, int64_t> Counts;
  Inner Child;
  std::optional<Inner> MaybeChild;
  std::vector<Inner> Children;
  boost::json::value Any;
  Embedded Place;
  std::string Token;   // one environment name of its own
  std::string Mode;    // defaulted
  std::string Secret;  // hidden
};

}  // namespace fuzz

// The specialisations stand at global scope because C++ allows them only in a namespace that
// encloses shared::config, which fuzz does not. Each must be declared before any use that would
// instantiate it.
template <>
struct shared::config::Describe<fuzz::Inner> {
  static std::vector<FieldInfo> Fields() {
    return {Field("Name", &fuzz::Inner::Name, "name"),
            Field("Weight", &fuzz::Inner::Weight, "weight").OmitEmpty(),
            Field("Tags", &fuzz::Inner::Tags, "tags")};
  }
};

template <>
struct shared::config::Describe<fuzz::Embedded> {
  static std::vector<FieldInfo> Fields() { return {Field("Zone", &fuzz::Embedded::Zone, "zone")}; }
};

template <>
struct shared::config::Describe<fuzz::Mixed> {
  static std::vector<FieldInfo> Fields() {
    using fuzz::Mixed;
    // Members are tied to their keys only through this list: a member added to Mixed needs an
    // entry here too, or Fields() does not report it.
    return {
        Field("Text", &Mixed::Text, "text"),
        Field("Flag", &Mixed::Flag, "flag"),
        Field("Small", &Mixed::Small, "small"),
        Field("Port", &Mixed::Port, "port"),
        Field("Big", &Mixed::Big, "big").OmitEmpty(),
        Field("Huge", &Mixed::Huge, "huge"),
        Field("Ratio", &Mixed::Ratio, "ratio"),
        Field("Share", &Mixed::Share, "share"),
        Field("Maybe", &Mixed::Maybe, "maybe").OmitEmpty(),
        Field("When", &Mixed::When, "when").OmitEmpty(),
        Field("At", &Mixed::At, "at"),
        Field("Numbers", &Mixed::Numbers, "numbers"),
        Field("Labels", &Mixed::Labels, "labels"),
        Field("Counts", &Mixed::Counts, "counts"),
        Field("Child", &Mixed::Child, "child"),
        Field("MaybeChild", &Mixed::MaybeChild, "maybeChild").OmitEmpty(),
        Field("Children", &Mixed::Children, "children"),
        Field("Any", &Mixed::Any, "any"),
        Field("Place", &Mixed::Place, "place").Embedded().Anonymous(),
        Field("Token", &Mixed::Token, "token").Env("FUZZ_TOKEN"),
        Field("Mode", &Mixed::Mode, "mode").Default("plain"),
        Field("Secret", &Mixed::Secret, "secret").Hidden(),
    };
  }
};

namespace fuzz {

// Numbers compare by value, as the formats read them: an integer equals the
// floating-point number of the same value (the writers print 1.0 as "1"), zero
// equals negative zero, and any NaN equals any other. Floating-point numbers
// may differ by `ulps` units in the last place.
inline bool SameNumber(const shared::config::Node& a, const shared::config::Node& b,
                       int64_t ulps = 0) {
  using Type = shared::config::Node::Type;
  // Two integers compare exactly. As doubles, 9007199254740993 and 9007199254740992 would become
  // equal.
  if (a.type == Type::kInt && b.type == Type::kInt) return a.integer == b.integer;
  // From here on `a` is the double. The swap happens at most once, since two integers have already
  // returned.
  if (a.type == Type::kInt) return SameNumber(b, a, ulps);
  // An integer is never NaN, so a NaN matches only a double that is NaN too.
  if (std::isnan(a.number)) return b.type == Type::kDouble && std::isnan(b.number);
  // The tolerance applies to two doubles only; an integer against a double must match exactly.
  if (b.type == Type::kDouble) return a.number == b.number || NearDouble(a.number, b.number, ulps);
  // 2^63 is the first double above the int64_t range, so the upper bound is strict, while -2^63
  // itself fits. The range test must precede the cast, which is undefined for values outside it.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Both comparisons are needed. 2.5 truncates to 2 and passes the first against the integer 2,
  // but fails the second. The double 9007199254740992 passes the second against the integer
  // 9007199254740993, which rounds to it, but fails the first.
  return a.number >= -kTwo63 && a.number < kTwo63 && static_cast<int64_t>(a.number) == b.integer &&
         a.number == static_cast<double>(b.integer);
}

// Same type and the same content.
inline bool SameNode(const shared::config::Node& a, const shared::config::Node& b,
                     int64_t ulps = 0) {
  using Type = shared::config::Node::Type;
  const auto number = [](Type t) { return t == Type::kInt || t == Type::kDouble; };
  // Numbers go first, because the type test below would reject an integer 1 against a double 1.0.
  if (number(a.type) && number(b.type)) return SameNumber(a, b, ulps);
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return a.boolean == b.boolean;
    case Type::kInt:
    case Type::kDouble:
      return SameNumber(a, b, ulps);
    case Type::kString:
    // Both sides have the same type by now, so a string "1" and a scalar with the text 1 have
    // already been found different.
    case Type::kScalar:
      return a.text == b.text;
    case Type::kList:
      // Equal sizes make the index valid in both lists below.
      if (a.list.size() != b.list.size()) return false;
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (!SameNode(a.list[i], b.list[i], ulps)) return false;
      }
      return true;
    case Type::kMap:
      if (a.map.size() != b.map.size()) return false;
      for (size_t i = 0; i < a.map.size(); ++i) {
        // Entries compare by position, so the same keys in another order make a different tree.
        if (a.map[i].first != b.map[i].first || !SameNode(a.map[i].second, b.map[i].second, ulps)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// Two values are the same document when they encode to the same tree.
inline bool SameDocument(shared::config::Target a, shared::config::Target b) {
  using shared::config::Format;
  // Each side encodes through its own ops, but both in one format, so that the format cannot be
  // the cause of a difference.
  return SameNode(a.ops->encode(a.value, Format::kYaml), b.ops->encode(b.value, Format::kYaml));
}

// A one-line picture of a tree for the report of a failed property.
inline std::string Show(const shared::config::Node& n) {
  using Type = shared::config::Node::Type;
  const auto text = [](const std::string& t) {
    std::string out = "\"";
    // Bytes are taken as unsigned: a negative char would be sign-extended and print as more than
    // two hex digits. A line feed comes out as \x0a, which keeps the picture on one line.
    for (unsigned char c : t) {
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  switch (n.type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return n.boolean ? "true" : "false";
    case Type::kInt:
      return std::to_string(n.integer);
    case Type::kDouble: {
      char buf[40];
      // 17 significant digits tell any two different doubles apart, and the final d separates the
      // double 1 (1d) from the integer 1 (1).
      std::snprintf(buf, sizeof buf, "%.17gd", n.number);
      return buf;
    }
    case Type::kString:
      return text(n.text);
    case Type::kScalar:
      // The prefix tells a scalar from a string of the same text, which SameNode treats as
      // different.
      return "plain:" + text(n.text);
    case Type::kList: {
      std::string out = "[";
      // A size above 1 means that an element already follows the bracket, so the first one gets no
      // comma: [1,2].
      for (const auto& e : n.list) out += (out.size() > 1 ? "," : "") + Show(e);
      return out + "]";
    }
    case Type::kMap: {
      std::string out = "{";
      for (const auto& [k, v] : n.map) out += (out.size() > 1 ? "," : "") + text(k) + ":" + Show(v);
      return out + "}";
    }
  }
  return "?";
}

}  // namespace fuzz
