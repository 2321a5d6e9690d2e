// Any configuration document, read by extension into a record (or into a
// generic value): it is refused with an error, or it is written back in each
// format and reads back as the same document.
//
// The first byte picks the extension and the record; the rest is the
// document. Two holes are known (findings/ holds an input for each) and are
// stepped around unless NIMBREL_FUZZ_STRICT is set: Unicode noncharacters,
// which the YAML writer's library turns into U+FFFD, and numbers the JSON
// reader reads a unit or two off.
#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commons/json_writer.h"
#include "commons/utf8.h"
#include "config_records.h"
#include "fuzz_support.h"
#include "shared/config/util.h"

namespace {

using shared::config::Format;
using shared::config::MakeTarget;
using shared::config::Node;
using shared::config::Target;

bool Strict() { return std::getenv("NIMBREL_FUZZ_STRICT") != nullptr; }

// True when some text of the tree (keys included) passes `bad`.
template <class Bad>
bool AnyText(const Node& n, Bad bad) {
  if ((n.type == Node::Type::kString || n.type == Node::Type::kScalar) && bad(n.text)) return true;
  for (const auto& e : n.list) {
    if (AnyText(e, bad)) return true;
  }
  for (const auto& [k, v] : n.map) {
    if (bad(k) || AnyText(v, bad)) return true;
  }
  return false;
}

bool HasInvalidText(const Node& n) {
  return AnyText(n, [](const std::string& t) { return !commons::ValidUtf8(t); });
}

// A Unicode noncharacter (U+FDD0..U+FDEF, and the last two of every plane)
// somewhere in valid UTF-8 text.
bool HasNonCharacter(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    uint32_t cp = 0;
    const size_t n = commons::Utf8SequenceLength(t, i, &cp);
    if (n == 0) return false;
    if ((cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) return true;
    i += n;
  }
  return false;
}

// Text the YAML writer does not keep (known): its library writes a
// noncharacter as U+FFFD once the text must be quoted.
bool YamlLosesText(const Node& n) { return AnyText(n, HasNonCharacter); }

// TOML has no null, so a map entry that holds one is left out when written;
// and its tables have no order, so its reader hands their keys out sorted.
Node AsToml(const Node& n) {
  Node out = n;
  out.map.clear();
  for (const auto& [k, v] : n.map) {
    if (v.type != Node::Type::kNull) out.map.emplace_back(k, AsToml(v));
  }
  std::stable_sort(out.map.begin(), out.map.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.list.clear();
  for (const auto& e : n.list) out.list.push_back(AsToml(e));
  return out;
}

// Limits of the formats themselves, reported as errors by the writers.
bool FormatLimit(const commons::Error& e, std::string_view ext) {
  const std::string& m = e.message();
  if (ext == ".json") return m.starts_with("json: unsupported value");
  if (ext == ".toml") {
    return m == "toml: cannot encode null inside a list" ||
           m == "toml: only a record can be a document";
  }
  return false;
}

Format FormatOf(std::string_view ext) {
  if (ext == ".json") return Format::kJson;
  if (ext == ".toml") return Format::kToml;
  return Format::kYaml;
}

template <class T>
void RoundTrip(std::string_view ext, std::string_view doc, bool generic) {
  T first{};
  auto read = shared::config::unmarshalData(MakeTarget(first), ext, doc);
  T again{};
  auto reread = shared::config::unmarshalData(MakeTarget(again), ext, doc);
  FUZZ_CHECK(read.has_value() == reread.has_value(), "reading is deterministic");
  if (!read) {
    FUZZ_CHECK(!read.error().message().empty(), "an error says what went wrong");
    return;
  }
  FUZZ_CHECK(fuzz::SameDocument(MakeTarget(first), MakeTarget(again)), "reading is deterministic");

  // A generic value keeps the types its own format gave it, so it is written
  // only in that format; a record's fields fix the types in every format.
  const bool guessed = ext != ".json" && ext != ".yaml" && ext != ".yml" && ext != ".toml";
  if (generic && guessed) return;
  const Node tree = shared::config::OpsOf<T>().encode(&first, Format::kYaml);
  for (std::string_view out : {".json", ".yaml", ".toml"}) {
    if (generic && FormatOf(out) != FormatOf(ext)) continue;
    if (out == ".yaml" && YamlLosesText(tree) && !Strict()) continue;
    // Text that is not UTF-8 (only the YAML reader takes it): every writer
    // replaces such bytes with U+FFFD, so it cannot come back the same.
    if (HasInvalidText(tree)) continue;
    auto text = shared::config::marshal(MakeTarget(first), out);
    if (!text) {
      FUZZ_CHECK(FormatLimit(text.error(), out), "a document that was read can be written");
      continue;
    }
    T back{};
    auto st = shared::config::unmarshalData(MakeTarget(back), out, *text);
    if (!st) {
      std::fprintf(stderr, "%s: %s\nread: %s\n", std::string(out).c_str(),
                   st.error().message().c_str(), fuzz::Show(tree).c_str());
    }
    FUZZ_CHECK(st.has_value(), "a written document reads back");
    const Node back_tree = shared::config::OpsOf<T>().encode(&back, Format::kYaml);
    // The JSON reader may read a number a unit or two off (known).
    const int64_t ulps = out == ".json" && !Strict() ? 2 : 0;
    const bool same = out == ".toml" ? fuzz::SameNode(AsToml(tree), AsToml(back_tree))
                                     : fuzz::SameNode(tree, back_tree, ulps);
    if (!same) {
      std::fprintf(stderr, "read:    %s\nwritten: %s\nback:    %s\n", fuzz::Show(tree).c_str(),
                   fuzz::Show(Node::String(*text)).c_str(), fuzz::Show(back_tree).c_str());
    }
    FUZZ_CHECK(same, "a written document reads back as the same document");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kExt[] = {".json", ".yaml", ".yml",  ".toml",
                                              "",      ".conf", ".json", ".toml"};
  const std::string_view ext = kExt[data[0] % 8];
  const unsigned kind = (data[0] >> 3) % 5;
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (kind) {
    case 0:
      RoundTrip<boost::json::value>(ext, doc, true);
      break;
    case 1:
      RoundTrip<config::AllConfig>(ext, doc, false);
      break;
    case 2:
      RoundTrip<config::NoAuthProbeConfig>(ext, doc, false);
      break;
    case 3:
      RoundTrip<config::ProbeConfig>(ext, doc, false);
      break;
    default:
      RoundTrip<fuzz::Mixed>(ext, doc, false);
      break;
  }
  return 0;
}
