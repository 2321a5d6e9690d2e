// YAML documents through yaml-cpp, and the YAML 1.1 rules for what a plain
// scalar reads as.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "shared/config/internal/formats.h"

namespace shared::config::internal {

// YAML 1.1 booleans, as a plain scalar writes them.
std::optional<bool> YamlBool(std::string_view s) {
  for (const char* t : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (const char* f :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Decimal, or 0x/0o/0b, with an optional sign and "_" between digits.
std::optional<int64_t> YamlInt(std::string_view s, bool* overflow) {
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  std::string_view d = digits;
  bool negative = false;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'o' || d[1] == 'b')) {
    base = d[1] == 'x' ? 16 : d[1] == 'o' ? 8 : 2;
    d.remove_prefix(2);
  }
  if (d.empty()) return std::nullopt;
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), u, base);
  if (ptr != d.data() + d.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range || u > uint64_t(INT64_MAX) + (negative ? 1 : 0)) {
    *overflow = true;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

std::optional<double> YamlDouble(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (d.empty() || ec != std::errc() || ptr != d.data() + d.size()) return std::nullopt;
  return v;
}

namespace {

using Type = Node::Type;

// What the walk may still build. yaml-cpp keeps an alias as a node shared
// with its anchor, so the expansion happens here, as the walk descends: a
// few lines can name billions of nodes, and an alias inside its own anchor
// names itself. Without aliases a document gives at most about one node per
// byte and no more text than it holds; the bound leaves room for aliases
// beyond that, and no more.
struct Budget {
  explicit Budget(size_t size) : nodes(2 * size + 10000), text(size + 65536) {}

  bool Take(size_t bytes) {
    if (nodes == 0 || bytes > text) return false;
    --nodes;
    text -= bytes;
    return true;
  }

  size_t nodes;
  size_t text;
};

// Deeper than the parser itself lets a document nest: only an alias cycle
// gets here.
constexpr int kMaxDepth = 2000;

commons::Error TooLarge() {
  return commons::Error("yaml: document too large once its aliases are expanded");
}

// Where `y` starts, counted from 1 (yaml-cpp counts from 0).
void Place(Node& n, const YAML::Node& y) {
  const YAML::Mark mark = y.Mark();
  if (mark.is_null()) return;
  n.line = static_cast<uint32_t>(mark.line + 1);
  n.column = static_cast<uint32_t>(mark.column + 1);
}

commons::Result<Node> FromYaml(const YAML::Node& y, Budget& budget, int depth) {
  if (depth > kMaxDepth) return std::unexpected(TooLarge());
  const bool scalar = y.Type() == YAML::NodeType::Scalar;
  if (!budget.Take(scalar ? y.Scalar().size() : 0)) return std::unexpected(TooLarge());
  Node n;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      break;
    case YAML::NodeType::Scalar:
      // A quoted scalar is text; a plain one is typed by its field.
      n.type = y.Tag() == "!" ? Type::kString : Type::kScalar;
      n.text = y.Scalar();
      break;
    case YAML::NodeType::Sequence:
      n.type = Type::kList;
      for (const auto& e : y) {
        auto c = FromYaml(e, budget, depth + 1);
        if (!c) return c;
        n.list.push_back(std::move(*c));
      }
      break;
    case YAML::NodeType::Map:
      n.type = Type::kMap;
      for (const auto& kv : y) {
        if (!kv.first.IsScalar()) return commons::Fail("yaml: mapping keys must be scalars");
        if (!budget.Take(kv.first.Scalar().size())) return std::unexpected(TooLarge());
        auto c = FromYaml(kv.second, budget, depth + 1);
        if (!c) return c;
        n.map.emplace_back(kv.first.Scalar(), std::move(*c));
      }
      break;
  }
  Place(n, y);
  return n;
}

// True when the text written plain would read back as something else. A
// control character (a carriage return before the line feed, a trailing tab)
// is taken for part of the layout in the plain form; quoted, it is escaped.
bool NeedsQuotes(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (std::any_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return true;
  }
  bool overflow = false;
  return YamlBool(s).has_value() || YamlInt(s, &overflow).has_value() || overflow ||
         YamlDouble(s).has_value();
}

// A key in the plain form ("key: value") may be at most 1024 characters as
// written, escapes and quotes included; a longer one needs the explicit form
// ("? key"). yaml-cpp picks that by the key's own length, before escaping.
bool LongKey(const std::string& key, bool quoted) {
  constexpr size_t kMaxPlainKey = 1024;
  // No escape takes more than four characters for a byte; then the quotes.
  if (4 * key.size() + 2 < kMaxPlainKey) return false;
  YAML::Emitter written;
  if (quoted) written << YAML::DoubleQuoted;
  written << key;
  return written.size() >= kMaxPlainKey;
}

void EmitYaml(const Node& n, YAML::Emitter& e) {
  switch (n.type) {
    case Type::kNull:
      e << YAML::Null;
      break;
    case Type::kBool:
      e << n.boolean;
      break;
    case Type::kInt:
      e << n.integer;
      break;
    case Type::kDouble: {
      std::string s;
      if (std::isnan(n.number)) {
        s = ".nan";
      } else if (std::isinf(n.number)) {
        s = n.number < 0 ? "-.inf" : ".inf";
      } else {
        (void)AppendNumber(s, n.number, Format::kYaml);
      }
      e << s;
      break;
    }
    case Type::kString:
    case Type::kScalar:
      if (NeedsQuotes(n.text)) e << YAML::DoubleQuoted;
      e << n.text;
      break;
    case Type::kList:
      if (n.list.empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const Node& c : n.list) EmitYaml(c, e);
      e << YAML::EndSeq;
      break;
    case Type::kMap:
      if (n.map.empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& [k, v] : n.map) {
        const bool quoted = NeedsQuotes(k);
        e << YAML::Key;
        if (LongKey(k, quoted)) e << YAML::LongKey;
        if (quoted) e << YAML::DoubleQuoted;
        e << k << YAML::Value;
        EmitYaml(v, e);
      }
      e << YAML::EndMap;
      break;
  }
}

}  // namespace

commons::Result<Node> ReadYaml(std::string_view data) {
  try {
    Budget budget(data.size());
    return FromYaml(YAML::Load(std::string(data)), budget, 0);
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

commons::Result<std::string> WriteYaml(const Node& doc) {
  YAML::Emitter e;
  EmitYaml(doc, e);
  if (!e.good()) return commons::Fail(fmt::format("yaml: {}", e.GetLastError()));
  std::string out = e.c_str();
  out += '\n';
  return out;
}

}  // namespace shared::config::internal
