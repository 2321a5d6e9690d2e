// JSON documents: Boost.JSON reads them, the system's own string writer
// writes them. Also the fields that hold any JSON value.
#include <boost/json.hpp>
#include <string_view>
#include <unordered_map>

#include "commons/json_writer.h"
#include "commons/utf8.h"
#include "shared/config/describe.h"
#include "shared/config/internal/formats.h"

namespace shared::config {
namespace {

using Type = Node::Type;

boost::json::value ToJson(const Node& n) {
  switch (n.type) {
    case Type::kNull:
      return nullptr;
    case Type::kBool:
      return n.boolean;
    case Type::kInt:
      return n.integer;
    case Type::kDouble:
      return n.number;
    case Type::kString:
      return boost::json::string(n.text);
    case Type::kScalar: {
      // A plain YAML scalar takes the type it reads as.
      bool overflow = false;
      if (auto i = internal::YamlInt(n.text, &overflow)) return *i;
      if (auto d = internal::YamlDouble(n.text)) return *d;
      if (n.text == "true" || n.text == "True" || n.text == "TRUE") return true;
      if (n.text == "false" || n.text == "False" || n.text == "FALSE") return false;
      return boost::json::string(n.text);
    }
    case Type::kList: {
      boost::json::array a;
      for (const Node& e : n.list) a.push_back(ToJson(e));
      return a;
    }
    case Type::kMap: {
      boost::json::object o;
      for (const auto& [k, v] : n.map) o[k] = ToJson(v);
      return o;
    }
  }
  return nullptr;
}

Node FromJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Node{};
    case boost::json::kind::bool_:
      return Node::Bool(v.get_bool());
    case boost::json::kind::int64:
      return Node::Int(v.get_int64());
    case boost::json::kind::uint64: {
      const uint64_t u = v.get_uint64();
      return u <= uint64_t(INT64_MAX) ? Node::Int(static_cast<int64_t>(u))
                                      : Node::Double(static_cast<double>(u));
    }
    case boost::json::kind::double_:
      return Node::Double(v.get_double());
    case boost::json::kind::string:
      return Node::String(std::string(v.get_string()));
    case boost::json::kind::array: {
      Node n = Node::List();
      for (const auto& e : v.get_array()) n.list.push_back(FromJson(e));
      return n;
    }
    case boost::json::kind::object: {
      Node n = Node::Map();
      for (const auto& kv : v.get_object())
        n.map.emplace_back(std::string(kv.key()), FromJson(kv.value()));
      return n;
    }
  }
  return Node{};
}

// boost::json keeps no positions, so they come from a second pass over the
// text it accepted, walked beside the Node made from it. The text is valid
// JSON, so the walk only follows its structure; keys are decoded to find
// their entry (of duplicate keys the last holds the value, in the text as in
// the Node). Nesting is bounded by the parser's own depth limit.
class PositionWalk {
 public:
  explicit PositionWalk(std::string_view text) : text_(text) {}

  // Places `node` (none for a value the Node does not keep) and its values.
  void Value(Node* node) {
    SkipSpace();
    if (node != nullptr) {
      node->line = line_;
      node->column = static_cast<uint32_t>(pos_ - line_start_ + 1);
    }
    if (pos_ >= text_.size()) return;
    switch (text_[pos_]) {
      case '{':
        Members(node != nullptr && node->type == Type::kMap ? node : nullptr);
        return;
      case '[':
        Elements(node != nullptr && node->type == Type::kList ? node : nullptr);
        return;
      case '"':
        (void)String(false);
        return;
      default:
        while (pos_ < text_.size() && !IsEnd(text_[pos_])) ++pos_;
    }
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsEnd(char c) { return IsSpace(c) || c == ',' || c == ']' || c == '}'; }

  void SkipSpace() {
    for (; pos_ < text_.size() && IsSpace(text_[pos_]); ++pos_) {
      if (text_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
    }
  }

  void Members(Node* map) {
    ++pos_;
    size_t next = 0;  // entries come in text order but for duplicates
    std::unordered_map<std::string_view, size_t> index;
    while (pos_ < text_.size()) {
      SkipSpace();
      if (pos_ >= text_.size()) return;
      if (text_[pos_] == '}') {
        ++pos_;
        return;
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      const std::string key = String(map != nullptr);
      SkipSpace();
      ++pos_;  // ':'
      Node* value = nullptr;
      if (map != nullptr) {
        auto& entries = map->map;
        if (next < entries.size() && entries[next].first == key) {
          value = &entries[next++].second;
        } else {
          if (index.empty()) {
            for (size_t i = 0; i < entries.size(); ++i) index[entries[i].first] = i;
          }
          if (auto it = index.find(key); it != index.end()) value = &entries[it->second].second;
        }
      }
      Value(value);
    }
  }

  void Elements(Node* list) {
    ++pos_;
    size_t i = 0;
    while (pos_ < text_.size()) {
      SkipSpace();
      if (pos_ >= text_.size()) return;
      if (text_[pos_] == ']') {
        ++pos_;
        return;
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      Value(list != nullptr && i < list->list.size() ? &list->list[i] : nullptr);
      ++i;
    }
  }

  // Moves past a string; decodes it when `keep` is set.
  std::string String(bool keep) {
    std::string out;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        if (keep) out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      if (e != 'u') {
        if (keep) out += Unescaped(e);
        continue;
      }
      uint32_t code = Hex4();
      if (code >= 0xd800 && code < 0xdc00 && text_.substr(pos_, 2) == "\\u") {
        pos_ += 2;
        code = 0x10000 + ((code - 0xd800) << 10) + (Hex4() - 0xdc00);
      }
      if (keep) commons::AppendUtf8(out, code);
    }
    return out;
  }

  static char Unescaped(char e) {
    switch (e) {
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return e;  // '"', '\\', '/'
    }
  }

  uint32_t Hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && pos_ < text_.size(); ++i, ++pos_) {
      const char c = text_[pos_];
      const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      v = v * 16 + digit;
    }
    return v;
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

commons::Status AppendJson(const Node& n, std::string& out) {
  switch (n.type) {
    case Type::kNull:
      out += "null";
      return {};
    case Type::kBool:
      out += n.boolean ? "true" : "false";
      return {};
    case Type::kInt:
      out += std::to_string(n.integer);
      return {};
    case Type::kDouble:
      return internal::AppendNumber(out, n.number, Format::kJson);
    case Type::kString:
    case Type::kScalar:
      commons::json::AppendString(out, n.text);
      return {};
    case Type::kList: {
      out += '[';
      for (size_t i = 0; i < n.list.size(); ++i) {
        if (i) out += ',';
        if (auto st = AppendJson(n.list[i], out); !st) return st;
      }
      out += ']';
      return {};
    }
    case Type::kMap: {
      out += '{';
      for (size_t i = 0; i < n.map.size(); ++i) {
        if (i) out += ',';
        commons::json::AppendString(out, n.map[i].first);
        out += ':';
        if (auto st = AppendJson(n.map[i].second, out); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

commons::Status Codec<boost::json::value>::Decode(boost::json::value& v, const Node& n,
                                                  const DecodeOptions&) {
  v = ToJson(n);
  return {};
}
Node Codec<boost::json::value>::Encode(const boost::json::value& v, Format) { return FromJson(v); }
bool Codec<boost::json::value>::IsZero(const boost::json::value& v) { return v.is_null(); }

namespace internal {

commons::Result<Node> ReadJson(std::string_view data) {
  try {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(data, ec);
    if (ec) return commons::Fail(ec.message());
    Node doc = FromJson(v);
    PositionWalk(data).Value(&doc);
    return doc;
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

commons::Result<std::string> WriteJson(const Node& doc) {
  std::string out;
  if (auto st = AppendJson(doc, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace internal
}  // namespace shared::config
