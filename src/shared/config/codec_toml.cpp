// TOML documents: toml++ reads them; the writer is the system's own, so that
// nested tables come out indented.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <vector>

#include "commons/utf8.h"
#include "shared/config/internal/formats.h"

namespace shared::config::internal {
namespace {

using Type = Node::Type;

// Node has no date kind, so dates, times and date-times become text here. Convert calls this only
// after ruling out the other kinds, which is why the last case dereferences as_date_time() without
// a check.
std::string TomlDateTime(const toml::node& v) {
  const auto date = [](const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  };
  const auto time = [](const toml::time& t) {
    std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
      // Padding to nine digits keeps the leading zeros: 1000000 ns gives "001000000", trimmed to
      // ".001". The zero check above matters, since trimming all zeros would leave a bare ".".
      std::string frac = fmt::format("{:09}", t.nanosecond);
      frac.erase(frac.find_last_not_of('0') + 1);
      s += "." + frac;
    }
    return s;
  };
  if (auto d = v.as_date()) return date(d->get());
  if (auto t = v.as_time()) return time(t->get());
  const toml::date_time& dt = v.as_date_time()->get();
  std::string s = date(dt.date) + "T" + time(dt.time);
  if (dt.offset) {
    const int m = dt.offset->minutes;
    if (m == 0) {
      s += "Z";
    } else {
      // The sign is written separately so that it survives when the hours are zero: -30 gives
      // "-00:30", and -330 gives "-05:30".
      const int a = m < 0 ? -m : m;
      s += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', a / 60, a % 60);
    }
  }
  return s;
}

Node Convert(const toml::node& v);

// A value with where it starts in its document.
Node FromToml(const toml::node& v) {
  // Convert calls back here for nested values, so every node in the tree gets its own position,
  // not just the root.
  Node n = Convert(v);
  const toml::source_position& begin = v.source().begin;
  n.line = begin.line;
  n.column = begin.column;
  return n;
}

Node Convert(const toml::node& v) {
  if (auto t = v.as_table()) {
    Node n = Node::Map();
    // toml++ keeps a table sorted by key, so n.map ends up in key order.
    for (const auto& [k, e] : *t) n.map.emplace_back(std::string(k.str()), FromToml(e));
    return n;
  }
  if (auto a = v.as_array()) {
    Node n = Node::List();
    for (const auto& e : *a) n.list.push_back(FromToml(e));
    return n;
  }
  if (auto s = v.as_string()) return Node::String(s->get());
  if (auto i = v.as_integer()) return Node::Int(i->get());
  if (auto d = v.as_floating_point()) return Node::Double(d->get());
  if (auto b = v.as_boolean()) return Node::Bool(b->get());
  // Only date and time values are left. They are plain strings from here on, so WriteToml would
  // write them back quoted.
  return Node::String(TomlDateTime(v));
}

// TOML text is UTF-8 and its reader refuses anything else; bytes that are
// not (only the YAML reader lets them in) become U+FFFD, as in the JSON
// writer.
void TomlString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t n = commons::Utf8SequenceLength(s, i);
    // Stepping one byte at a time gives each bad byte its own replacement and keeps the loop
    // moving.
    if (n == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void TomlKey(std::string& out, std::string_view k) {
  // all_of is true for an empty range, so the empty key needs its own test to be quoted. A key
  // such as "a.b" is quoted too, because a bare dot would read as nesting.
  const bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) {
    out += k;
  } else {
    TomlString(out, k);
  }
}

// An empty list is excluded because it would produce no [[header]] and its key would vanish; it is
// written inline as [] instead.
bool IsTableArray(const Node& n) {
  return n.type == Type::kList && !n.list.empty() &&
         std::all_of(n.list.begin(), n.list.end(),
                     [](const Node& e) { return e.type == Type::kMap; });
}

commons::Status TomlInline(const Node& n, std::string& out) {
  switch (n.type) {
    case Type::kNull:
      // Dropping the element would shift the ones after it, so this is an error, whereas a null
      // map entry is simply left out.
      return commons::Fail("toml: cannot encode null inside a list");
    case Type::kBool:
      out += n.boolean ? "true" : "false";
      return {};
    case Type::kInt:
      out += std::to_string(n.integer);
      return {};
    case Type::kDouble:
      return AppendNumber(out, n.number, Format::kToml);
    case Type::kString:
    case Type::kScalar:
      TomlString(out, n.text);
      return {};
    case Type::kList: {
      out += '[';
      for (size_t i = 0; i < n.list.size(); ++i) {
        if (i) out += ", ";
        if (auto st = TomlInline(n.list[i], out); !st) return st;
      }
      out += ']';
      return {};
    }
    case Type::kMap: {
      // An index test would misplace the comma after a skipped null: a null "a" followed by b = 1
      // must give {b = 1}.
      out += '{';
      bool first = true;
      for (const auto& [k, v] : n.map) {
        if (v.type == Type::kNull) continue;
        if (!first) out += ", ";
        first = false;
        TomlKey(out, k);
        out += " = ";
        if (auto st = TomlInline(v, out); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// Each part is quoted on its own, so the path a, b.c becomes a."b.c".
std::string TomlPath(const std::vector<std::string>& path) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) s += '.';
    TomlKey(s, path[i]);
  }
  return s;
}

// Plain keys first, then tables; each table's body is indented two spaces
// deeper than its header.
commons::Status TomlTable(const Node& table, std::vector<std::string>& path, std::string& out) {
  const std::string indent(2 * path.size(), ' ');
  for (const auto& [k, v] : table.map) {
    // Plain keys must precede any header, since TOML assigns a key to the latest header above it.
    // The second loop tests the same conditions, so no entry is written twice.
    if (v.type == Type::kNull || v.type == Type::kMap || IsTableArray(v)) continue;
    out += indent;
    TomlKey(out, k);
    out += " = ";
    if (auto st = TomlInline(v, out); !st) return st;
    out += '\n';
  }
  for (const auto& [k, v] : table.map) {
    if (v.type != Type::kMap && !IsTableArray(v)) continue;
    // The recursion shares this vector; the pop after the loop restores the parent's path for the
    // next sibling.
    path.push_back(k);
    // Wrapping a single table in a list lets one loop serve both forms. A table with no entries
    // still gets its header.
    const std::vector<Node> one{v};
    const std::vector<Node>& bodies = v.type == Type::kMap ? one : v.list;
    for (const Node& body : bodies) {
      if (!out.empty()) out += '\n';
      out += indent;
      out += v.type == Type::kMap ? "[" : "[[";
      out += TomlPath(path);
      out += v.type == Type::kMap ? "]\n" : "]]\n";
      if (auto st = TomlTable(body, path, out); !st) return st;
    }
    path.pop_back();
  }
  return {};
}

}  // namespace

commons::Result<Node> ReadToml(std::string_view data) {
#if TOML_EXCEPTIONS
  try {
    toml::table t = toml::parse(data);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    return commons::Fail(fmt::format("toml: {} (line {}, column {})", e.description(),
                                     e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
#else
  // Without exceptions toml++ returns the error in the result, which is turned into the same
  // message as above.
  toml::parse_result r = toml::parse(data);
  if (!r) {
    return commons::Fail(fmt::format("toml: {} (line {}, column {})", r.error().description(),
                                     r.error().source().begin.line,
                                     r.error().source().begin.column));
  }
  return FromToml(r.table());
#endif
}

commons::Result<std::string> WriteToml(const Node& doc) {
  if (doc.type != Type::kMap) return commons::Fail("toml: only a record can be a document");
  std::string out;
  std::vector<std::string> path;
  // Text written before a failure is discarded with the local string. An empty map succeeds and
  // gives an empty document.
  if (auto st = TomlTable(doc, path, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace shared::config::internal
