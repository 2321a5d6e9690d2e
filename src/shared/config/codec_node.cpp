// The Node every document becomes, the conversions between Nodes and field
// values, and the choice of format by file extension.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "commons/ascii.h"
#include "commons/duration.h"
#include "shared/config/describe.h"
#include "shared/config/internal/formats.h"
#include "shared/config/util.h"

namespace shared::config {

// Each factory sets the type and the one member that belongs to it. Code that reads a Node must
// check type first, since the other members say nothing about the value.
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

// The key a field has in one format, falling back to the field's name when no key is set for that
// format. DecodeRecord and EncodeRecord both use it, which keeps reading and writing in agreement.
const std::string& FieldInfo::Key(Format format) const {
  const std::string& key = format == Format::kJson   ? json_key
                           : format == Format::kYaml ? yaml_key
                                                     : toml_key;
  return key.empty() ? name : key;
}

namespace {

using Type = Node::Type;
using internal::YamlBool;
using internal::YamlDouble;
using internal::YamlInt;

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

// The kind of a value, for errors: the value itself may be a secret.
std::string_view Kind(const Node& n) {
  switch (n.type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kInt:
    case Type::kDouble:
      return "number";
    case Type::kString:
      return "string";
    case Type::kScalar:
      return "scalar";
    case Type::kList:
      return "list";
    case Type::kMap:
      return "mapping";
  }
  return "value";
}

std::string At(const Node& n) {
  if (n.line == 0) return "";
  return fmt::format(" at line {}, column {}", n.line, n.column);
}

}  // namespace

namespace detail {

bool IsNull(const Node& node) { return node.type == Type::kNull; }

commons::Error Mismatch(const DecodeOptions& opts, const Node& node, std::string_view want) {
  return commons::Error(fmt::format("{}: cannot decode {} into {}{}", FormatName(opts.format),
                                    Kind(node), want, At(node)));
}

// Copies the message of why into the result, so a parser whose errors end up here must not quote
// the rejected text.
commons::Error Unparsable(const DecodeOptions& opts, const Node& node, const commons::Error& why) {
  return commons::Error(fmt::format("{}: {}{}", FormatName(opts.format), why.message(), At(node)));
}

commons::Status DecodeString(std::string& out, const Node& node, const DecodeOptions& opts) {
  if (node.type == Type::kNull) {
    // Null leaves the field as it was, for example at a default set beforehand, unless the options
    // ask for it to be cleared.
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
  // An unquoted YAML value is also valid text: 8080 read into a string field gives "8080". A node
  // already typed as a number or bool is refused.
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
  if (node.type == Type::kScalar) {
    if (auto b = YamlBool(node.text)) {
      out = *b;
      return {};
    }
  }
  return std::unexpected(Mismatch(opts, node, "flag"));
}

// The caller passes the limits of the target type in min and max, so the result can be narrowed
// without loss. Null and doubles are refused as mismatches, even a double with a whole value such
// as 3.0.
commons::Result<int64_t> DecodeInt(const Node& node, const DecodeOptions& opts, int64_t min,
                                   int64_t max) {
  std::optional<int64_t> value;
  bool overflow = false;
  if (node.type == Type::kInt) {
    value = node.integer;
  } else if (node.type == Type::kScalar) {
    value = YamlInt(node.text, &overflow);
  }
  // The value fits int64 but may not fit the field: with limits 0 and 255, 300 is reported as an
  // overflow.
  if (value && (*value < min || *value > max)) overflow = true;
  // Has to come before the test for a missing value, so that a scalar which YamlInt flags as too
  // large is reported as an overflow and not as a mismatch.
  if (overflow) {
    return std::unexpected(commons::Error(
        fmt::format("{}: {} overflows integer{}", FormatName(opts.format), Kind(node), At(node))));
  }
  if (!value) return std::unexpected(Mismatch(opts, node, "integer"));
  return *value;
}

commons::Result<double> DecodeDouble(const Node& node, const DecodeOptions& opts) {
  if (node.type == Type::kDouble) return node.number;
  // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
  if (node.type == Type::kInt) return static_cast<double>(node.integer);
  if (node.type == Type::kScalar) {
    if (auto d = YamlDouble(node.text)) return *d;
  }
  return std::unexpected(Mismatch(opts, node, "number"));
}

// Walks the keys of the document, not the fields of the record, so a field whose key is absent
// keeps its value. A repeated key is decoded again, in document order. The first error ends the
// walk, and fields decoded before it stay set.
commons::Status DecodeRecord(void* record, const RecordInfo& info, const Node& node,
                             const DecodeOptions& opts) {
  if (node.type != Type::kMap) return std::unexpected(Mismatch(opts, node, "record"));
  for (const auto& [key, value] : node.map) {
    const FieldInfo* match = nullptr;
    for (const FieldInfo& f : info.fields) {
      if (f.exposed && f.Key(opts.format) == key) {
        match = &f;
        break;
      }
    }
    // Runs only after the exact search found nothing, so with fields "port" and "PORT" each exact
    // key reaches its own field. For "Port" the field declared first wins.
    if (!match && opts.fold_case) {
      for (const FieldInfo& f : info.fields) {
        if (f.exposed && commons::EqualFold(f.Key(opts.format), key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;  // keys that name no field are ignored
    if (auto st = match->ops->decode(match->Get(record), value, opts); !st) {
      // This error must go up unchanged, because the wrapping below builds a new Error from the
      // message alone and outer levels could no longer recognise it with Is.
      if (st.error().Is(detail::SelfParseError())) return st;
      // Each nested record adds its own key, innermost first, so a bad port inside server ends in
      // (key "port") (key "server").
      return std::unexpected(
          commons::Error(fmt::format("{} (key \"{}\")", st.error().message(), key)));
    }
  }
  return {};
}

Node EncodeRecord(const void* record, const RecordInfo& info, Format format) {
  Node n = Node::Map();
  for (const FieldInfo& f : info.fields) {
    if (!f.exposed) continue;
    const void* v = f.Get(record);
    // omit_empty works for JSON only; YAML and TOML output includes zero values too.
    if (format == Format::kJson && f.omit_empty && f.ops->is_zero(v)) continue;
    n.map.emplace_back(f.Key(format), f.ops->encode(v, format));
  }
  return n;
}

// Looks at every field, including those that are not exposed, so a record can count as nonzero
// because of a field that is never written. A record without fields is zero.
bool RecordIsZero(const void* record, const RecordInfo& info) {
  return std::all_of(info.fields.begin(), info.fields.end(),
                     [&](const FieldInfo& f) { return f.ops->is_zero(f.Get(record)); });
}

}  // namespace detail

// A marker compared with Is in DecodeRecord. The static local is built on the first call, and
// every later call returns the same object.
const commons::Error& detail::SelfParseError() {
  static const commons::Error kTag("value does not parse");
  return kTag;
}

commons::Result<commons::Time> TextScalar<commons::Time>::Parse(std::string_view text) {
  return commons::ParseRFC3339(text);
}
std::string TextScalar<commons::Time>::Format(const commons::Time& value) {
  return commons::FormatRFC3339(value);
}

commons::Result<std::chrono::nanoseconds> TextScalar<std::chrono::nanoseconds>::Parse(
    std::string_view text) {
  // Like every decode error, this one never repeats the rejected text.
  auto parsed = commons::ParseDuration(text);
  // Replaces the parser's own error with a fixed text.
  if (!parsed) return commons::Fail("time: invalid duration");
  return parsed;
}
std::string TextScalar<std::chrono::nanoseconds>::Format(const std::chrono::nanoseconds& value) {
  return commons::FormatDuration(value);
}

// ---- reading by extension ----

namespace {

// Takes the reader's result as it is, so a syntax error and a decode error reach the caller the
// same way.
commons::Status Decode(Target target, const commons::Result<Node>& doc, DecodeOptions opts) {
  if (!doc) return std::unexpected(doc.error());
  if (doc->type == Type::kNull) return {};  // an empty document sets nothing
  return target.ops->decode(target.value, *doc, opts);
}

// The values are positional and depend on the member order of DecodeOptions. JSON and TOML share
// the same pair of flags, while YAML has both the other way round.
constexpr DecodeOptions kJsonOpts{Format::kJson, true, false};
constexpr DecodeOptions kYamlOpts{Format::kYaml, false, true};
constexpr DecodeOptions kTomlOpts{Format::kToml, true, false};

}  // namespace

// The extension must include the dot and match in case, so ".JSON" is treated as unknown and goes
// to the attempts below. A known extension gets one attempt, and its error is returned with its
// details.
commons::Status unmarshalData(Target target, std::string_view ext, std::string_view data) {
  if (ext == ".json") return Decode(target, internal::ReadJson(data), kJsonOpts);
  if (ext == ".yml" || ext == ".yaml") return Decode(target, internal::ReadYaml(data), kYamlOpts);
  if (ext == ".toml") return Decode(target, internal::ReadToml(data), kTomlOpts);
  // For an unknown extension the first format that both reads and decodes wins, and the errors of
  // the single attempts are dropped. YAML has to stay last: its syntax also takes in nearly all
  // JSON, which would then be decoded with the YAML options.
  if (Decode(target, internal::ReadToml(data), kTomlOpts)) return {};
  if (Decode(target, internal::ReadJson(data), kJsonOpts)) return {};
  if (Decode(target, internal::ReadYaml(data), kYamlOpts)) return {};
  return commons::Fail("failed to decode config");
}

// Unlike Decode, this hands a null document on to ops.decode, so the type's own decoder settles
// what null does.
commons::Status DecodeYamlInto(const TypeOps& ops, void* value, std::string_view text) {
  auto doc = internal::ReadYaml(text);
  if (!doc) return std::unexpected(doc.error());
  return ops.decode(value, *doc, kYamlOpts);
}

// ---- writing by extension ----

namespace internal {

commons::Status AppendNumber(std::string& out, double d, Format f) {
  if (std::isnan(d) || std::isinf(d)) {
    // JSON has no spelling for NaN or infinity, so writing fails instead of producing text that no
    // JSON reader accepts.
    if (f == Format::kJson) {
      return commons::Fail(fmt::format("json: unsupported value: {}", d));
    }
    out += std::isnan(d) ? "nan" : (d < 0 ? "-inf" : "inf");
    return {};
  }
  char buf[64];
  // Gives the shortest digits that read back as the same double, independent of the locale. A
  // double needs at most 24 characters in this form, so the buffer cannot run out.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out += s;
  // TOML would read a bare 3 as an integer, so it is written as 3.0. A text such as 1e+20 already
  // marks a float and stays as it is.
  if (f == Format::kToml && s.find_first_of(".eE") == std::string_view::npos) out += ".0";
  return {};
}

}  // namespace internal

commons::Result<std::string> marshal(Target target, std::string_view ext) {
  // Encoders and writers may throw, and the catch turns any std::exception into an error result,
  // so callers have one kind of failure to handle.
  try {
    if (ext == ".json") return internal::WriteJson(target.ops->encode(target.value, Format::kJson));
    if (ext == ".yml" || ext == ".yaml") {
      return internal::WriteYaml(target.ops->encode(target.value, Format::kYaml));
    }
    if (ext == ".toml") return internal::WriteToml(target.ops->encode(target.value, Format::kToml));
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
  // Writing has no fallback as reading does: an extension outside the four above is an error.
  return commons::Fail(fmt::format("Config: Not supported extention[{}]", ext));
}

}  // namespace shared::config
