// Positions and unknown keys of a document. JSON is read a second time by the
// agent's own reader, asked to note where each key starts; the values it
// builds are handed to the fields' own decoders, so that the key whose value
// fails is the one the agent's decoding fails on.
#include "shared/config/positions.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <utility>

#include "shared/config/internal/json_reader.h"
#include "shared/config/util.h"

namespace shared::config {

TextPosition PositionAt(std::string_view data, size_t offset) {
  if (offset > data.size()) offset = data.size();
  TextPosition at{1, 1};
  for (size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++at.column;  // continuation bytes belong to the character before
    }
  }
  return at;
}

namespace {

using internal::Where;
using Type = Node::Type;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// As the JSON reader decodes: keys matched exactly, else without regard to
// letter case; null leaves a field alone.
constexpr DecodeOptions kJsonOpts{Format::kJson, true, false};

// Positions of offsets that mostly come in increasing order, each found by
// going on from the one before, so that a document of many keys costs one
// pass rather than one per key.
class Positions {
 public:
  explicit Positions(std::string_view data) : data_(data) {}
  TextPosition At(size_t offset) {
    if (offset < offset_) {
      offset_ = 0;
      at_ = TextPosition{1, 1};
    }
    const std::string_view between = data_.substr(offset_, offset - offset_);
    const TextPosition step = PositionAt(between, between.size());
    if (step.line > 1) {
      at_ = TextPosition{at_.line + step.line - 1, step.column};
    } else {
      at_.column += step.column - 1;
    }
    offset_ = offset_ + between.size();
    return at_;
  }

 private:
  std::string_view data_;
  size_t offset_ = 0;
  TextPosition at_{1, 1};
};

class Walker {
 public:
  Walker(std::string_view data, Inspection& out) : positions_(data), out_(out) {}

  void Record(void* record, const RecordInfo& info, const Node& node, const Where& where,
              const std::string& path, const std::string& fields) {
    if (node.type != Type::kMap) return;
    std::vector<std::string> known;
    for (const FieldInfo& f : info.fields) {
      if (f.exposed) known.push_back(f.Key(Format::kJson));
    }
    for (size_t i = 0; i < node.map.size(); ++i) {
      const auto& [key, value] = node.map[i];
      const Where& at = where.children[i];
      const FieldInfo* match = Match(info, key);
      std::string key_path = key;
      if (!path.empty()) key_path.insert(0, path + ".");
      const std::string field_path =
          match ? (fields.empty() ? match->name : fields + "." + match->name) : "";
      out_.keys.push_back(DocumentKey{key_path, field_path, positions_.At(at.offset),
                                      match != nullptr, known, value.type != Type::kMap});
      if (!match) continue;
      void* v = match->Get(record);
      if (match->ops->record && value.type == Type::kMap) {
        Record(v, *match->ops->record, value, at, key_path, field_path);
        continue;
      }
      if (auto st = match->ops->decode(v, value, kJsonOpts); !st) {
        if (!out_.error_at) out_.error_at = positions_.At(at.offset);
        continue;
      }
      // Records held by an optional or in a list have keys of their own.
      std::vector<Child> inner;
      match->ops->children(v, inner);
      for (const Child& c : inner) {
        if (!c.index && value.type == Type::kMap) {
          Record(c.value, *c.record, value, at, key_path, field_path);
        } else if (c.index && value.type == Type::kList && *c.index < value.list.size()) {
          const std::string index = "[" + std::to_string(*c.index) + "]";
          Record(c.value, *c.record, value.list[*c.index], at.children[*c.index], key_path + index,
                 field_path + index);
        }
      }
    }
  }

 private:
  static const FieldInfo* Match(const RecordInfo& info, std::string_view key) {
    for (const FieldInfo& f : info.fields) {
      if (f.exposed && f.Key(Format::kJson) == key) return &f;
    }
    for (const FieldInfo& f : info.fields) {
      if (f.exposed && EqualFold(f.Key(Format::kJson), key)) return &f;
    }
    return nullptr;
  }

  Positions positions_;
  Inspection& out_;
};

size_t FirstNonSpace(std::string_view data) {
  const size_t at = data.find_first_not_of(" \t\r\n");
  return at == std::string_view::npos ? data.size() : at;
}

void InspectJson(Target target, std::string_view data, Inspection& out) {
  const internal::JsonRead built = internal::ParseJson(data, true);
  if (!built.error.empty()) {
    // A syntax error, or more after the document ("extra data").
    if (!out.decoded) out.error_at = PositionAt(data, built.used);
    return;
  }
  if (!target.ops->record) return;
  if (built.root.type != Type::kMap) {
    if (!out.decoded) out.error_at = PositionAt(data, FirstNonSpace(data));
    return;
  }
  Walker(data, out).Record(target.value, *target.ops->record, built.root, built.root_where, "", "");
}

void InspectYaml(std::string_view data, Inspection& out) {
  try {
    (void)YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    if (!e.mark.is_null()) {
      out.error_at = TextPosition{static_cast<size_t>(e.mark.line) + 1,
                                  static_cast<size_t>(e.mark.column) + 1};
    }
  } catch (const std::exception&) {
  }
}

void InspectToml(std::string_view data, Inspection& out) {
#if TOML_EXCEPTIONS
  try {
    (void)toml::parse(data);
  } catch (const toml::parse_error& e) {
    out.error_at = TextPosition{e.source().begin.line, e.source().begin.column};
  } catch (const std::exception&) {
  }
#else
  toml::parse_result r = toml::parse(data);
  if (!r) {
    out.error_at = TextPosition{r.error().source().begin.line, r.error().source().begin.column};
  }
#endif
}

}  // namespace

Inspection InspectData(Target target, std::string_view ext, std::string_view data) {
  Inspection out;
  out.decoded = unmarshalData(target, ext, data);
  if (ext == ".json") {
    InspectJson(target, data, out);
  } else if (!out.decoded && (ext == ".yml" || ext == ".yaml")) {
    InspectYaml(data, out);
  } else if (!out.decoded && ext == ".toml") {
    InspectToml(data, out);
  }
  // The fallback chain names no reader, so it has no position either.
  if (out.decoded) out.error_at.reset();
  return out;
}

}  // namespace shared::config
