// Positions and unknown keys of a document. JSON is read a second time by the
// same parser with a handler that notes where each key starts; the values it
// builds are handed to the fields' own decoders, so that the key whose value
// fails is the one the agent's decoding fails on.
#include "shared/config/positions.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <utility>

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

using Type = Node::Type;

// The offsets of the keys (map entries) or values (list elements) of a value,
// side by side with its Node.
struct Where {
  size_t offset = 0;
  std::vector<Where> children;
};

// Builds the same values as the agent's JSON reader (Node from the parsed
// value) and notes offsets. The handler's calls come in document order, so a
// cursor that steps over each token as it is reported stays on the text; the
// parser has checked that text, so stepping over it needs no checks.
class Builder {
 public:
  // The names the JSON parser asks its handler for.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  // NOLINTEND(readability-identifier-naming)

  explicit Builder(std::string_view input) : input_(input) {}

  Node root;
  Where root_where;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    Open(Node::List());
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    Open(Node::Map());
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, text_, text_started_, text_offset_);
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, text_, text_started_, text_offset_);
    text_started_ = false;
    Add(Node::String(std::move(text_)), text_offset_);
    text_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, key_, key_started_, key_offset_);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code&) {
    Piece(s, key_, key_started_, key_offset_);
    key_started_ = false;
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) {
    NumberStart();
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code&) {
    Add(Node::Int(i), NumberStart());
    number_started_ = false;
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code&) {
    Add(u <= uint64_t(INT64_MAX) ? Node::Int(static_cast<int64_t>(u))
                                 : Node::Double(static_cast<double>(u)),
        NumberStart());
    number_started_ = false;
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    Add(Node::Double(d), NumberStart());
    number_started_ = false;
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    const size_t at = Skip();
    pos_ = at + (b ? 4 : 5);
    Add(Node::Bool(b), at);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    const size_t at = Skip();
    pos_ = at + 4;
    Add(Node{}, at);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Steps over what lies between tokens.
  size_t Skip() {
    while (pos_ < input_.size()) {
      const char c = input_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ',' && c != ':') break;
      ++pos_;
    }
    return pos_;
  }

  // A piece of a string or key; the first one places it at its opening quote
  // and steps over the whole string, escapes included.
  void Piece(boost::json::string_view s, std::string& text, bool& started, size_t& offset) {
    if (!started) {
      started = true;
      offset = Skip();
      size_t i = offset + 1;
      while (i < input_.size() && input_[i] != '"') i += input_[i] == '\\' ? 2 : 1;
      pos_ = i + 1;
    }
    text.append(s.data(), s.size());
  }

  size_t NumberStart() {
    if (!number_started_) {
      number_started_ = true;
      number_offset_ = Skip();
      size_t i = number_offset_;
      while (i < input_.size() &&
             std::string_view("+-0123456789.eE").find(input_[i]) != std::string_view::npos) {
        ++i;
      }
      pos_ = i;
    }
    return number_offset_;
  }

  // A container keeps the key that names it until it closes.
  struct Frame {
    Node node;
    Where where;
    std::string key;
    size_t key_offset;
  };

  void Open(Node node) {
    const size_t at = Skip();
    pos_ = at + 1;
    stack_.push_back({std::move(node), Where{at, {}}, std::move(key_), key_offset_});
    key_.clear();
  }

  void Close() {
    pos_ = Skip() + 1;
    Frame open = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(open.key);
    key_offset_ = open.key_offset;
    Add(std::move(open.node), open.where.offset, std::move(open.where.children));
  }

  void Add(Node node, size_t offset, std::vector<Where> children = {}) {
    if (stack_.empty()) {
      root = std::move(node);
      root_where = Where{offset, std::move(children)};
      return;
    }
    Frame& parent = stack_.back();
    if (parent.node.type == Type::kMap) {
      parent.node.map.emplace_back(std::move(key_), std::move(node));
      key_.clear();
      parent.where.children.push_back(Where{key_offset_, std::move(children)});
    } else {
      parent.node.list.push_back(std::move(node));
      parent.where.children.push_back(Where{offset, std::move(children)});
    }
  }

  std::string_view input_;
  size_t pos_ = 0;  // the cursor: just past the last token reported
  std::vector<Frame> stack_;
  std::string key_, text_;
  bool key_started_ = false, text_started_ = false, number_started_ = false;
  size_t key_offset_ = 0, text_offset_ = 0, number_offset_ = 0;
};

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
      out_.keys.push_back(
          DocumentKey{key_path, field_path, positions_.At(at.offset), match != nullptr, known});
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
  boost::json::basic_parser<Builder> parser(boost::json::parse_options{}, data);
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, data.data(), data.size(), ec);
  if (ec || used < data.size()) {
    // A syntax error, or more after the document ("extra data").
    if (!out.decoded) out.error_at = PositionAt(data, used);
    return;
  }
  Builder& built = parser.handler();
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
