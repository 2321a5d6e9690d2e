// The three readers (bytes to Node), the three writers (Node to bytes), and
// the value conversions between Node and fields. Library exceptions end here.
#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <sstream>

#include "commons/json_writer.h"
#include "shared/config/describe.h"
#include "shared/config/util.h"

namespace shared::config {

// Turns JSON, YAML and TOML text into a tree of `Node` values and such a tree back into text, so
// that the field conversions deal with one form only. Loading goes from `unmarshalData` through a
// reader to the target's `ops`, with `DecodeRecord` matching keys to fields; `marshal` asks the
// same `ops` for a tree and hands it to a writer. JSON and TOML values arrive typed, while a plain
// YAML scalar stays raw text (`kScalar`) until the field that takes it decides what it is.
// Failures travel as returned errors, and the readers and `marshal` turn library exceptions into
// them.
Node Node::Bool(bool b) {
  Node n;
  n.type = Type::kBool;
  n.boolean = b;
  return n;
}
Node Node::Int(int64_t i) {
  Node n;
  n.type = Type::kInt;
  n.integer = i;
  return n;
}
Node Node::Double(double d) {
  Node n;
  n.type = Type::kDouble;
  n.number = d;
  return n;
}
Node Node::String(std::string s) {
  Node n;
  n.type = Type::kString;
  n.text = std::move(s);
  return n;
}
Node Node::List() {
  Node n;
  n.type = Type::kList;
  return n;
}
Node Node::Map() {
  Node n;
  n.type = Type::kMap;
  return n;
}

// A format without a key of its own uses the field's `name`. The result refers into this
// `FieldInfo` and lives no longer than it does.
const std::string& FieldInfo::Key(Format format) const {
  const std::string& key = format == Format::kJson   ? json_key
                           : format == Format::kYaml ? yaml_key
                                                     : toml_key;
  return key.empty() ? name : key;
}

namespace {

using Type = Node::Type;

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kJson:
      return "json";
    case Format::kYaml:
      return "yaml";
    case Format::kToml:
      return "toml";
  }
  return "";
}

// Describes a value for error messages. A plain YAML scalar is shown without a type, since none
// has been settled yet.
std::string ShowNode(const Node& n) {
  switch (n.type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return n.boolean ? "bool true" : "bool false";
    case Type::kInt:
      return fmt::format("number {}", n.integer);
    case Type::kDouble:
      return fmt::format("number {}", n.number);
    case Type::kString:
      return fmt::format("string \"{}\"", n.text);
    case Type::kScalar:
      return fmt::format("\"{}\"", n.text);
    case Type::kList:
      return "list";
    case Type::kMap:
      return "mapping";
  }
  return "value";
}

// Folds ASCII letters only; other bytes must be equal. The size test comes first because
// `std::equal` reads as many characters of `b` as `a` has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// YAML 1.1 booleans, as a plain scalar writes them.
std::optional<bool> YamlBool(std::string_view s) {
  // Just these spellings count, so "tRUE" is no flag.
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
  // Drops every "_" wherever it stands: "1_000" is read as 1000.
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
  // A prefix needs at least one digit after it, so "0x" alone stays in base 10 and fails at the
  // "x". "0x1F" gives 31, and "010" has no prefix and gives 10.
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'o' || d[1] == 'b')) {
    base = d[1] == 'x' ? 16 : d[1] == 'o' ? 8 : 2;
    d.remove_prefix(2);
  }
  if (d.empty()) return std::nullopt;
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), u, base);
  // Tested before the range: text with anything after its digits is no number at all, however
  // large the digits are, and must not be reported as an overflow.
  if (ptr != d.data() + d.size()) return std::nullopt;
  // A negative number may be one larger in size than a positive one: 9223372036854775808
  // overflows, while -9223372036854775808 is the smallest `int64_t`.
  if (ec == std::errc::result_out_of_range || u > uint64_t(INT64_MAX) + (negative ? 1 : 0)) {
    *overflow = true;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  // Negates while still unsigned, where wrapping is defined; negating the smallest value as a
  // signed number would overflow.
  return negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// Handles YAML's own spellings of infinity and not-a-number, then requires that the whole text is
// one number.
std::optional<double> YamlDouble(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  std::string_view d = s;
  // `from_chars` accepts a leading "-" but no "+".
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (d.empty() || ec != std::errc() || ptr != d.data() + d.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace detail {

bool IsNull(const Node& node) { return node.type == Type::kNull; }

// Builds messages such as `json: cannot decode string "x" into integer`.
commons::Error Mismatch(const DecodeOptions& opts, const Node& node, std::string_view want) {
  return commons::Error(
      fmt::format("{}: cannot decode {} into {}", FormatName(opts.format), ShowNode(node), want));
}

// A null either empties the string or leaves it as it was, as the options say; in neither case is
// it an error.
commons::Status DecodeString(std::string& out, const Node& node, const DecodeOptions& opts) {
  if (node.type == Type::kNull) {
    if (opts.null_is_zero) out.clear();
    return {};
  }
  auto text = ScalarText(node, opts);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

commons::Result<std::string> ScalarText(const Node& node, const DecodeOptions& opts) {
  if (node.type == Type::kString) return node.text;
  // A plain YAML scalar is good as text whatever it looks like: `version: 1.10` gives "1.10", with
  // the zero kept. A JSON or TOML number is refused for a text field.
  if (node.type == Type::kScalar && opts.format == Format::kYaml) return node.text;
  return std::unexpected(Mismatch(opts, node, "text"));
}

commons::Status DecodeBool(bool& out, const Node& node, const DecodeOptions& opts) {
  if (node.type == Type::kNull) {
    if (opts.null_is_zero) out = false;
    return {};
  }
  if (node.type == Type::kBool) {
    out = node.boolean;
    return {};
  }
  // Quoted YAML text arrives as `kString`, so `"yes"` in quotes is a mismatch where a plain yes is
  // true.
  if (node.type == Type::kScalar) {
    if (auto b = YamlBool(node.text)) {
      out = *b;
      return {};
    }
  }
  return std::unexpected(Mismatch(opts, node, "flag"));
}

// The caller gives the range of its field's type. With a range of 0 to 65535, a JSON value of
// 70000 fails with "json: number 70000 overflows integer". Null and fractional numbers, even 3.0,
// are mismatches.
commons::Result<int64_t> DecodeInt(const Node& node, const DecodeOptions& opts, int64_t min,
                                   int64_t max) {
  std::optional<int64_t> value;
  bool overflow = false;
  if (node.type == Type::kInt) {
    value = node.integer;
  } else if (node.type == Type::kScalar) {
    value = YamlInt(node.text, &overflow);
  }
  // A value outside the field's range is reported in the same way as one that did not fit 64 bits.
  if (value && (*value < min || *value > max)) overflow = true;
  if (overflow) {
    return std::unexpected(commons::Error(
        fmt::format("{}: {} overflows integer", FormatName(opts.format), ShowNode(node))));
  }
  if (!value) return std::unexpected(Mismatch(opts, node, "integer"));
  return *value;
}

commons::Result<double> DecodeDouble(const Node& node, const DecodeOptions& opts) {
  if (node.type == Type::kDouble) return node.number;
  // An integer is good for a number field; beyond 2^53 it may be rounded.
  if (node.type == Type::kInt) return static_cast<double>(node.integer);
  if (node.type == Type::kScalar) {
    if (auto d = YamlDouble(node.text)) return *d;
  }
  return std::unexpected(Mismatch(opts, node, "number"));
}

// Goes through the document's keys, not the record's fields, so a field without a key keeps the
// value it had. Values are stored as their keys come: when a key is repeated the later one is
// applied last, and an error leaves the fields before it already set.
commons::Status DecodeRecord(void* record, const RecordInfo& info, const Node& node,
                             const DecodeOptions& opts) {
  if (node.type != Type::kMap) return std::unexpected(Mismatch(opts, node, "record"));
  for (const auto& [key, value] : node.map) {
    const FieldInfo* match = nullptr;
    // An exact match is looked for among all fields before case is ignored, so with fields "id"
    // and "ID" each key finds its own.
    for (const FieldInfo& f : info.fields) {
      if (f.exposed && f.Key(opts.format) == key) {
        match = &f;
        break;
      }
    }
    if (!match && opts.fold_case) {
      for (const FieldInfo& f : info.fields) {
        if (f.exposed && EqualFold(f.Key(opts.format), key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;  // keys that name no field are ignored
    if (auto st = match->ops->decode(match->Get(record), value, opts); !st) {
      // Passed on unchanged: wrapping it in a new error to add the key would lose the mark that
      // callers test for.
      if (st.error().Is(detail::SelfParseError())) return st;
      return std::unexpected(
          commons::Error(fmt::format("{} (key \"{}\")", st.error().message(), key)));
    }
  }
  return {};
}

// Writes the fields in the order in which the record lists them. Leaving out zero values applies
// to JSON alone; YAML and TOML get every exposed field.
Node EncodeRecord(const void* record, const RecordInfo& info, Format format) {
  Node n = Node::Map();
  for (const FieldInfo& f : info.fields) {
    if (!f.exposed) continue;
    const void* v = f.Get(record);
    if (format == Format::kJson && f.omit_empty && f.ops->is_zero(v)) continue;
    n.map.emplace_back(f.Key(format), f.ops->encode(v, format));
  }
  return n;
}

// Looks at fields that are not exposed too, so one of them can keep a record from counting as
// zero. A record without fields is zero.
bool RecordIsZero(const void* record, const RecordInfo& info) {
  return std::all_of(info.fields.begin(), info.fields.end(),
                     [&](const FieldInfo& f) { return f.ops->is_zero(f.Get(record)); });
}

}  // namespace detail

// One shared object that serves as a mark: `DecodeRecord` recognises errors made from it with
// `Is`.
const commons::Error& detail::SelfParseError() {
  static const commons::Error tag("value does not parse");
  return tag;
}

commons::Result<commons::Time> TextScalar<commons::Time>::Parse(std::string_view text) {
  return commons::ParseRFC3339(text);
}
std::string TextScalar<commons::Time>::Format(const commons::Time& value) {
  return commons::FormatRFC3339(value);
}

// ---- any JSON value ----

namespace {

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
      // The order matters, as an integer would also read as a floating-point number. "12" becomes
      // an integer, "1.5" a double, and "9223372036854775808", too large for the first test, a
      // double through the second.
      if (auto i = YamlInt(n.text, &overflow)) return *i;
      if (auto d = YamlDouble(n.text)) return *d;
      // Narrower than `YamlBool`: without a field that asks for a flag, words such as "yes", "on"
      // and "n" stay text.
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
      // Assigning by key means that the last of several equal keys wins.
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
    // `Node` has no unsigned type. Up to 9223372036854775807 the value stays an integer; above
    // that it becomes a double and may lose its last digits.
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

}  // namespace

// Takes any document as it is, so it cannot fail, and a null is stored as a JSON null whatever the
// options say.
commons::Status Codec<boost::json::value>::Decode(boost::json::value& v, const Node& n,
                                                  const DecodeOptions&) {
  v = ToJson(n);
  return {};
}
Node Codec<boost::json::value>::Encode(const boost::json::value& v, Format) { return FromJson(v); }
bool Codec<boost::json::value>::IsZero(const boost::json::value& v) { return v.is_null(); }

// ---- readers ----

namespace {

// Syntax errors come back through `ec`; the handler is for what the library still throws, such as
// a failed allocation.
commons::Result<Node> ReadJson(std::string_view data) {
  try {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(data, ec);
    if (ec) return commons::Fail(ec.message());
    return FromJson(v);
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

// Recursive, and the first error in a child ends the whole conversion.
commons::Result<Node> FromYaml(const YAML::Node& y) {
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Node{};
    case YAML::NodeType::Scalar: {
      Node n;
      // A quoted scalar is text; a plain one is typed by its field.
      n.type = y.Tag() == "!" ? Type::kString : Type::kScalar;
      n.text = y.Scalar();
      return n;
    }
    case YAML::NodeType::Sequence: {
      Node n = Node::List();
      for (const auto& e : y) {
        auto c = FromYaml(e);
        if (!c) return c;
        n.list.push_back(std::move(*c));
      }
      return n;
    }
    case YAML::NodeType::Map: {
      Node n = Node::Map();
      for (const auto& kv : y) {
        // `Node` keys are strings, so a list, a mapping or a null as a key is refused.
        if (!kv.first.IsScalar()) return commons::Fail("yaml: mapping keys must be scalars");
        auto c = FromYaml(kv.second);
        if (!c) return c;
        n.map.emplace_back(kv.first.Scalar(), std::move(*c));
      }
      return n;
    }
  }
  return Node{};
}

commons::Result<Node> ReadYaml(std::string_view data) {
  try {
    // The conversion stays inside the `try` along with the parsing, because yaml-cpp reports
    // errors by throwing.
    return FromYaml(YAML::Load(std::string(data)));
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

// `Node` has no date type, so TOML dates and times travel as text in the RFC 3339 style. The
// argument must be a date, a time or a date-time: the last case is used without a test.
std::string TomlDateTime(const toml::node& v) {
  const auto date = [](const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  };
  const auto time = [](const toml::time& t) {
    std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
      // Nine digits first, then the trailing zeros go: 120000000 ns becomes "120000000" and then
      // ".12". The digits are not all zero here, so some always remain.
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
      // The sign is written separately and the division works on the size alone: -330 minutes
      // gives "-05:30".
      const int a = m < 0 ? -m : m;
      s += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', a / 60, a % 60);
    }
  }
  return s;
}

Node FromToml(const toml::node& v) {
  if (auto t = v.as_table()) {
    Node n = Node::Map();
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
  // The types above cover everything but dates and times, which is what `TomlDateTime` relies on.
  return Node::String(TomlDateTime(v));
}

commons::Result<Node> ReadToml(std::string_view data) {
#if TOML_EXCEPTIONS
  try {
    // toml++ has two interfaces, chosen when it is built: with exceptions `parse` returns the
    // table, without them a result that must be tested first. Both branches word the error alike.
    toml::table t = toml::parse(data);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    return commons::Fail(fmt::format("toml: {} (line {}, column {})", e.description(),
                                     e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
#else
  toml::parse_result r = toml::parse(data);
  if (!r) {
    return commons::Fail(fmt::format("toml: {} (line {}, column {})", r.error().description(),
                                     r.error().source().begin.line,
                                     r.error().source().begin.column));
  }
  return FromToml(r.table());
#endif
}

commons::Status Decode(Target target, const commons::Result<Node>& doc, DecodeOptions opts) {
  if (!doc) return std::unexpected(doc.error());
  if (doc->type == Type::kNull) return {};  // an empty document sets nothing
  return target.ops->decode(target.value, *doc, opts);
}

// YAML has both flags the other way round from JSON and TOML. The values go by position, so
// changing the order of the members in `DecodeOptions` would change their meaning without an
// error.
constexpr DecodeOptions kJsonOpts{Format::kJson, true, false};
constexpr DecodeOptions kYamlOpts{Format::kYaml, false, true};
constexpr DecodeOptions kTomlOpts{Format::kToml, true, false};

}  // namespace

// A known extension settles the format, and its error goes to the caller as it is.
commons::Status unmarshalData(Target target, std::string_view ext, std::string_view data) {
  if (ext == ".json") return Decode(target, ReadJson(data), kJsonOpts);
  if (ext == ".yml" || ext == ".yaml") return Decode(target, ReadYaml(data), kYamlOpts);
  if (ext == ".toml") return Decode(target, ReadToml(data), kTomlOpts);
  // Without a known extension the formats are tried in turn, and the first that both parses and
  // decodes wins. YAML comes last because it is the least strict: it takes most JSON, and nearly
  // any line of text as a scalar. The single errors are dropped, since none of them is known to
  // concern the intended format.
  if (Decode(target, ReadToml(data), kTomlOpts)) return {};
  if (Decode(target, ReadJson(data), kJsonOpts)) return {};
  if (Decode(target, ReadYaml(data), kYamlOpts)) return {};
  return commons::Fail("failed to decode config");
}

// Unlike `Decode`, this passes a null document on to the type's own `decode`, so empty text is
// handled by the type and is not simply skipped.
commons::Status DecodeYamlInto(const TypeOps& ops, void* value, std::string_view text) {
  auto doc = ReadYaml(text);
  if (!doc) return std::unexpected(doc.error());
  return ops.decode(value, *doc, kYamlOpts);
}

// ---- writers ----

namespace {

// Writes the shortest digits that read back as the same double, independent of the locale.
commons::Status AppendNumber(std::string& out, double d, Format f) {
  if (std::isnan(d) || std::isinf(d)) {
    // JSON has no way to write infinity or not-a-number, so the whole document fails.
    if (f == Format::kJson) {
      return commons::Fail(fmt::format("json: unsupported value: {}", d));
    }
    out += std::isnan(d) ? "nan" : (d < 0 ? "-inf" : "inf");
    return {};
  }
  // The shortest form of a double takes at most 24 characters, so the buffer always suffices.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out += s;
  // Without a point or an exponent TOML would read the number back as an integer: 3 is written as
  // "3.0", while "1e+20" stays as it is.
  if (f == Format::kToml && s.find_first_of(".eE") == std::string_view::npos) out += ".0";
  return {};
}

// Appends to `out` as it goes; after an error the text there is incomplete and `marshal` drops it.
commons::Status WriteJson(const Node& n, std::string& out) {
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
      return AppendNumber(out, n.number, Format::kJson);
    case Type::kString:
    case Type::kScalar:
      commons::json::AppendString(out, n.text);
      return {};
    case Type::kList: {
      out += '[';
      for (size_t i = 0; i < n.list.size(); ++i) {
        if (i) out += ',';
        if (auto st = WriteJson(n.list[i], out); !st) return st;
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
        if (auto st = WriteJson(n.map[i].second, out); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// True when the text written plain would read back as something else.
bool NeedsQuotes(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  bool overflow = false;
  // `overflow` must be read after the call that sets it, which the left-to-right order of `||`
  // ensures. It makes digits too long for 64 bits count as a number too, so that they are quoted.
  return YamlBool(s).has_value() || YamlInt(s, &overflow).has_value() || overflow ||
         YamlDouble(s).has_value();
}

// Returns nothing: the emitter keeps its own error state, which `marshal` checks once at the end.
void WriteYaml(const Node& n, YAML::Emitter& e) {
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
      // Spelled here because YAML wants a leading point, which `AppendNumber` does not write; the
      // call below therefore gets finite numbers only and cannot fail.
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
      // The quoting applies to the next scalar only. It keeps the text "no" or "1.10" from being
      // read back as a flag or a number.
      if (NeedsQuotes(n.text)) e << YAML::DoubleQuoted;
      e << n.text;
      break;
    case Type::kList:
      // Block style shows a list by its items and has nothing to show for an empty one, so that is
      // written as []. Empty mappings below become {} for the same reason.
      if (n.list.empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const Node& c : n.list) WriteYaml(c, e);
      e << YAML::EndSeq;
      break;
    case Type::kMap:
      if (n.map.empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& [k, v] : n.map) {
        e << YAML::Key;
        if (NeedsQuotes(k)) e << YAML::DoubleQuoted;
        e << k << YAML::Value;
        WriteYaml(v, e);
      }
      e << YAML::EndMap;
      break;
  }
}

void TomlString(std::string& out, std::string_view s) {
  out += '"';
  // Must be unsigned: as signed characters, the bytes of non-ASCII UTF-8 text would be negative
  // and fall under the control character test below.
  for (unsigned char c : s) {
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
  // Anything beyond letters, digits, "_" and "-" needs quotes. Written bare, the key "a.b" would
  // mean a key b inside a table a, and an empty key could not be written at all.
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

// Decides between [[name]] sections and an inline list. An empty list must not pass, as it would
// yield no section and vanish from the output; a list that mixes tables with other values has only
// the inline form.
bool IsTableArray(const Node& n) {
  return n.type == Type::kList && !n.list.empty() &&
         std::all_of(n.list.begin(), n.list.end(),
                     [](const Node& e) { return e.type == Type::kMap; });
}

// Writes a value on one line, with mappings as inline tables. TOML has no null: in a mapping the
// key is left out, but in a list leaving it out would shift the later items, so that is an error.
commons::Status TomlInline(const Node& n, std::string& out) {
  switch (n.type) {
    case Type::kNull:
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
      out += '{';
      bool first = true;
      for (const auto& [k, v] : n.map) {
        if (v.type == Type::kNull) continue;
        // Separates by what has been written, not by position, because skipped nulls would
        // otherwise leave a stray comma.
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

// Each part is quoted on its own: the path "servers", "a.b" becomes servers."a.b".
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
  // `path` names the table being written. The top level has depth 0; under [log] the keys stand
  // two blanks in, as does the header [log.file], whose keys stand four in.
  const std::string indent(2 * path.size(), ' ');
  for (const auto& [k, v] : table.map) {
    // These plain keys must all come before the first header, because TOML gives each key to the
    // header last seen above it. Nulls are left out.
    if (v.type == Type::kNull || v.type == Type::kMap || IsTableArray(v)) continue;
    out += indent;
    TomlKey(out, k);
    out += " = ";
    if (auto st = TomlInline(v, out); !st) return st;
    out += '\n';
  }
  for (const auto& [k, v] : table.map) {
    if (v.type != Type::kMap && !IsTableArray(v)) continue;
    path.push_back(k);
    // Wraps a single table in a list, so that tables and table arrays share the loop below; an
    // array repeats its [[name]] header for each item.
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
    // `path` is shared by the whole recursion and has to be back at this table's name before the
    // next key is taken.
    path.pop_back();
  }
  return {};
}

}  // namespace

// Picks the writer by the extension alone. Unlike `unmarshalData` it has nothing to guess from, so
// an unknown extension is an error.
commons::Result<std::string> marshal(Target target, std::string_view ext) {
  try {
    if (ext == ".json") {
      std::string out;
      if (auto st = WriteJson(target.ops->encode(target.value, Format::kJson), out); !st) {
        return std::unexpected(st.error());
      }
      return out;
    }
    if (ext == ".yml" || ext == ".yaml") {
      YAML::Emitter e;
      WriteYaml(target.ops->encode(target.value, Format::kYaml), e);
      if (!e.good()) return commons::Fail(fmt::format("yaml: {}", e.GetLastError()));
      std::string out = e.c_str();
      out += '\n';
      return out;
    }
    if (ext == ".toml") {
      const Node doc = target.ops->encode(target.value, Format::kToml);
      // A TOML file is a table at its top, so a list or a single value cannot be written as one.
      if (doc.type != Type::kMap) return commons::Fail("toml: only a record can be a document");
      std::string out;
      std::vector<std::string> path;
      if (auto st = TomlTable(doc, path, out); !st) return std::unexpected(st.error());
      return out;
    }
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
  return commons::Fail(fmt::format("Config: Not supported extention[{}]", ext));
}

}  // namespace shared::config
