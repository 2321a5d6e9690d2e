// How a record makes its fields known to the readers, the writers and the
// field pass: a specialisation of Describe<T> lists the fields in declaration
// order, each built with Field() and a few annotations.
//
//   template <> struct shared::config::Describe<Server> {
//     static std::vector<FieldInfo> Fields() {
//       return {Field("Host", &Server::Host, "host").Required(),
//               Field("Port", &Server::Port, "port").Default("8080").OmitEmpty()};
//     }
//   };
//
// Every value kind a field may hold has a Codec: text, integers, floating
// point, flags, std::optional (a reference that may be absent), lists, maps
// from text, boost::json::value, described records, and custom scalars that
// parse themselves from text (specialise TextScalar<V>).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "commons/time.h"

namespace boost::json {
class value;
}

namespace shared::config {

// A document as any of the three readers sees it, or a value about to be
// written. YAML scalars stay untyped (kScalar) until the field they land in
// says what they are.
struct Node {
  enum class Type { kNull, kBool, kInt, kDouble, kString, kScalar, kList, kMap };
  // Declared so that clang 14 does not need the map's element type complete
  // before Node itself is.
  Node() = default;
  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;  // kString, kScalar
  std::vector<Node> list;
  std::vector<std::pair<std::string, Node>> map;  // in document order
  // Where the value starts in the document it was read from, both counted
  // from 1; 0 when it was not read from a document. Errors name it.
  uint32_t line = 0;
  uint32_t column = 0;

  static Node Bool(bool b);
  static Node Int(int64_t i);
  static Node Double(double d);
  static Node String(std::string s);
  static Node List();
  static Node Map();
};

enum class Format { kJson, kYaml, kToml };

struct DecodeOptions {
  Format format = Format::kJson;
  // A key with no exact match may match a field key without regard to ASCII
  // letter case.
  bool fold_case = false;
  // The YAML null empties the field; elsewhere null leaves it alone (and
  // empties only references, lists and maps).
  bool null_is_zero = false;
};

struct RecordInfo;

// A record reachable from a field: the field's own record, the record an
// optional holds, or the records of a list (with their index).
struct Child {
  void* value;
  const RecordInfo* record;
  std::optional<size_t> index;
};

// The operations on one value type, erased so that the readers, writers and
// the field pass need no templates.
struct TypeOps {
  commons::Status (*decode)(void* value, const Node& node, const DecodeOptions& opts);
  Node (*encode)(const void* value, Format format);
  bool (*is_zero)(const void* value);
  void (*children)(void* value, std::vector<Child>& out);
  const RecordInfo* record;  // set when the value is a record
};

struct FieldInfo {
  std::string name;  // the field's own name, as the environment names use it
  std::string json_key, yaml_key, toml_key;
  bool omit_empty = false;    // JSON: left out while zero
  std::string env;            // the one environment variable for the field
  std::string default_value;  // YAML text applied while the field is zero
  std::string required;       // "true" makes a zero field an error
  std::string anonymous;      // "true" on an embedded record: no prefix part
  bool exposed = true;        // hidden fields are neither read, written nor walked
  bool embedded = false;      // a record placed without a field name of its own
  const TypeOps* ops = nullptr;
  std::function<void*(void*)> access;

  void* Get(void* record) const { return access(record); }
  const void* Get(const void* record) const { return access(const_cast<void*>(record)); }
  const std::string& Key(Format format) const;

  FieldInfo OmitEmpty() && {
    omit_empty = true;
    return std::move(*this);
  }
  FieldInfo Env(std::string name) && {
    env = std::move(name);
    return std::move(*this);
  }
  FieldInfo Default(std::string yaml) && {
    default_value = std::move(yaml);
    return std::move(*this);
  }
  FieldInfo Required(std::string value = "true") && {
    required = std::move(value);
    return std::move(*this);
  }
  FieldInfo Anonymous(std::string value = "true") && {
    anonymous = std::move(value);
    return std::move(*this);
  }
  FieldInfo Embedded() && {
    embedded = true;
    return std::move(*this);
  }
  FieldInfo Hidden() && {
    exposed = false;
    return std::move(*this);
  }
  FieldInfo Keys(std::string json, std::string yaml, std::string toml) && {
    json_key = std::move(json);
    yaml_key = std::move(yaml);
    toml_key = std::move(toml);
    return std::move(*this);
  }
};

struct RecordInfo {
  std::vector<FieldInfo> fields;
};

// Specialise with `static std::vector<FieldInfo> Fields();`.
template <class T>
struct Describe;

template <class T>
concept Described = requires {
  { Describe<T>::Fields() } -> std::convertible_to<std::vector<FieldInfo>>;
};

// Specialise for values that read and write themselves as text:
//   static commons::Result<V> Parse(std::string_view text);
//   static std::string Format(const V& value);
//
// A failed Parse is reported like any value that does not decode: the
// format, the parser's reason, the position and the key. A specialisation
// whose error text must reach the caller unchanged declares
//   static constexpr bool kOwnError = true;
template <class V>
struct TextScalar;

template <class V>
concept TextScalarType = requires(std::string_view text, const V& v) {
  { TextScalar<V>::Parse(text) } -> std::same_as<commons::Result<V>>;
  { TextScalar<V>::Format(v) } -> std::convertible_to<std::string>;
};

template <>
struct TextScalar<commons::Time> {
  static commons::Result<commons::Time> Parse(std::string_view text);
  static std::string Format(const commons::Time& value);
};

// A duration in Go's notation: "5m", "1.5s", "1h30m".
template <>
struct TextScalar<std::chrono::nanoseconds> {
  static commons::Result<std::chrono::nanoseconds> Parse(std::string_view text);
  static std::string Format(const std::chrono::nanoseconds& value);
};

// Building blocks of the codecs, shared by every instantiation.
namespace detail {
// "FORMAT: cannot decode KIND into WANT at line L, column C": the kind of
// the value (string, number, ...), never the value itself.
commons::Error Mismatch(const DecodeOptions& opts, const Node& node, std::string_view want);
// "FORMAT: REASON at line L, column C", for a custom scalar that does not
// parse.
commons::Error Unparsable(const DecodeOptions& opts, const Node& node, const commons::Error& why);
commons::Status DecodeString(std::string& out, const Node& node, const DecodeOptions& opts);
commons::Status DecodeBool(bool& out, const Node& node, const DecodeOptions& opts);
commons::Result<int64_t> DecodeInt(const Node& node, const DecodeOptions& opts, int64_t min,
                                   int64_t max);
commons::Result<double> DecodeDouble(const Node& node, const DecodeOptions& opts);
// The text a custom scalar parses: a string, or YAML's untyped scalar.
commons::Result<std::string> ScalarText(const Node& node, const DecodeOptions& opts);
commons::Status DecodeRecord(void* record, const RecordInfo& info, const Node& node,
                             const DecodeOptions& opts);
Node EncodeRecord(const void* record, const RecordInfo& info, Format format);
bool RecordIsZero(const void* record, const RecordInfo& info);
bool IsNull(const Node& node);

template <class V>
inline constexpr bool kIsOptional = false;
template <class X>
inline constexpr bool kIsOptional<std::optional<X>> = true;
}  // namespace detail

template <class V, class Enable = void>
struct Codec;

template <class V>
const TypeOps& OpsOf();

template <>
struct Codec<std::string> {
  static commons::Status Decode(std::string& v, const Node& n, const DecodeOptions& o) {
    return detail::DecodeString(v, n, o);
  }
  static Node Encode(const std::string& v, Format) { return Node::String(v); }
  static bool IsZero(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static commons::Status Decode(bool& v, const Node& n, const DecodeOptions& o) {
    return detail::DecodeBool(v, n, o);
  }
  static Node Encode(const bool& v, Format) { return Node::Bool(v); }
  static bool IsZero(const bool& v) { return !v; }
};

template <class V>
requires(std::integral<V> && !std::same_as<V, bool>) struct Codec<V> {
  static commons::Status Decode(V& v, const Node& n, const DecodeOptions& o) {
    if (detail::IsNull(n)) {
      if (o.null_is_zero) v = 0;
      return {};
    }
    constexpr int64_t kMax =
        static_cast<uint64_t>(std::numeric_limits<V>::max()) > static_cast<uint64_t>(INT64_MAX)
            ? INT64_MAX
            : static_cast<int64_t>(std::numeric_limits<V>::max());
    auto i = detail::DecodeInt(n, o, static_cast<int64_t>(std::numeric_limits<V>::min()), kMax);
    if (!i) return std::unexpected(i.error());
    v = static_cast<V>(*i);
    return {};
  }
  static Node Encode(const V& v, Format) { return Node::Int(static_cast<int64_t>(v)); }
  static bool IsZero(const V& v) { return v == 0; }
};

template <std::floating_point V>
struct Codec<V> {
  static commons::Status Decode(V& v, const Node& n, const DecodeOptions& o) {
    if (detail::IsNull(n)) {
      if (o.null_is_zero) v = 0;
      return {};
    }
    auto d = detail::DecodeDouble(n, o);
    if (!d) return std::unexpected(d.error());
    v = static_cast<V>(*d);
    return {};
  }
  static Node Encode(const V& v, Format) { return Node::Double(static_cast<double>(v)); }
  static bool IsZero(const V& v) { return v == 0; }
};

namespace detail {
// Marks the errors of values that parse themselves and own their error text
// (kOwnError): it reaches the caller unchanged.
const commons::Error& SelfParseError();
}  // namespace detail

template <TextScalarType V>
struct Codec<V> {
  static commons::Status Decode(V& v, const Node& n, const DecodeOptions& o) {
    if (detail::IsNull(n)) {
      if (o.null_is_zero) v = V{};
      return {};
    }
    auto text = detail::ScalarText(n, o);
    if (!text) return std::unexpected(text.error());
    auto parsed = TextScalar<V>::Parse(*text);
    if (!parsed) {
      if constexpr (requires { TextScalar<V>::kOwnError; }) {
        return std::unexpected(
            commons::Error::Wrap(parsed.error().message(), detail::SelfParseError()));
      } else {
        return std::unexpected(detail::Unparsable(o, n, parsed.error()));
      }
    }
    v = *parsed;
    return {};
  }
  static Node Encode(const V& v, Format) { return Node::String(TextScalar<V>::Format(v)); }
  static bool IsZero(const V& v) { return v == V{}; }
};

template <class X>
struct Codec<std::optional<X>> {
  static commons::Status Decode(std::optional<X>& v, const Node& n, const DecodeOptions& o) {
    if (detail::IsNull(n)) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Codec<X>::Decode(*v, n, o);
  }
  static Node Encode(const std::optional<X>& v, Format f) {
    return v ? Codec<X>::Encode(*v, f) : Node{};
  }
  static bool IsZero(const std::optional<X>& v) { return !v.has_value(); }
  static void Children(std::optional<X>& v, std::vector<Child>& out) {
    if (v && OpsOf<X>().record) out.push_back({&*v, OpsOf<X>().record, std::nullopt});
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static commons::Status Decode(std::vector<X>& v, const Node& n, const DecodeOptions& o) {
    if (detail::IsNull(n)) {
      v.clear();
      return {};
    }
    if (n.type != Node::Type::kList) return std::unexpected(detail::Mismatch(o, n, "list"));
    std::vector<X> fresh(n.list.size());
    for (size_t i = 0; i < n.list.size(); ++i) {
      if (auto s = Codec<X>::Decode(fresh[i], n.list[i], o); !s) return s;
    }
    v = std::move(fresh);
    return {};
  }
  static Node Encode(const std::vector<X>& v, Format f) {
    Node n = Node::List();
    for (const X& x : v) n.list.push_back(Codec<X>::Encode(x, f));
    return n;
  }
  static bool IsZero(const std::vector<X>& v) { return v.empty(); }
  static void Children(std::vector<X>& v, std::vector<Child>& out) {
    const TypeOps& ops = OpsOf<X>();
    for (size_t i = 0; i < v.size(); ++i) {
      if (ops.record) {
        out.push_back({&v[i], ops.record, i});
      } else if constexpr (detail::kIsOptional<X>) {
        // An element that refers to a record, when it is present.
        const TypeOps& inner = OpsOf<typename X::value_type>();
        if (v[i] && inner.record) out.push_back({&*v[i], inner.record, i});
      }
    }
  }
};

template <class X>
struct Codec<std::map<std::string, X>> {
  static commons::Status Decode(std::map<std::string, X>& v, const Node& n,
                                const DecodeOptions& o) {
    if (detail::IsNull(n)) {
      v.clear();
      return {};
    }
    if (n.type != Node::Type::kMap) return std::unexpected(detail::Mismatch(o, n, "map"));
    for (const auto& [key, value] : n.map) {
      X x{};
      if (auto s = Codec<X>::Decode(x, value, o); !s) return s;
      v[key] = std::move(x);
    }
    return {};
  }
  static Node Encode(const std::map<std::string, X>& v, Format f) {
    Node n = Node::Map();
    for (const auto& [key, value] : v) n.map.emplace_back(key, Codec<X>::Encode(value, f));
    return n;
  }
  static bool IsZero(const std::map<std::string, X>& v) { return v.empty(); }
};

// Any JSON value, as the logging configuration's initial fields hold.
template <>
struct Codec<boost::json::value> {
  static commons::Status Decode(boost::json::value& v, const Node& n, const DecodeOptions& o);
  static Node Encode(const boost::json::value& v, Format f);
  static bool IsZero(const boost::json::value& v);
};

template <Described T>
struct Codec<T> {
  static const RecordInfo& Info() {
    static const RecordInfo kInfo{Describe<T>::Fields()};
    return kInfo;
  }
  static commons::Status Decode(T& v, const Node& n, const DecodeOptions& o) {
    if (detail::IsNull(n)) {
      if (o.null_is_zero) v = T{};
      return {};
    }
    return detail::DecodeRecord(&v, Info(), n, o);
  }
  static Node Encode(const T& v, Format f) { return detail::EncodeRecord(&v, Info(), f); }
  static bool IsZero(const T& v) { return detail::RecordIsZero(&v, Info()); }
};

namespace detail {
template <class C, class V>
concept HasChildren = requires(V& v, std::vector<Child>& out) {
  C::Children(v, out);
};
template <class C>
concept HasInfo = requires {
  C::Info();
};
}  // namespace detail

template <class V>
const TypeOps& OpsOf() {
  using C = Codec<V>;
  static const TypeOps kOps{
      [](void* v, const Node& n, const DecodeOptions& o) {
        return C::Decode(*static_cast<V*>(v), n, o);
      },
      [](const void* v, Format f) { return C::Encode(*static_cast<const V*>(v), f); },
      [](const void* v) { return C::IsZero(*static_cast<const V*>(v)); },
      [](void* v, std::vector<Child>& out) {
        if constexpr (detail::HasChildren<C, V>) C::Children(*static_cast<V*>(v), out);
      },
      [] {
        if constexpr (detail::HasInfo<C>) {
          return &C::Info();
        } else {
          return static_cast<const RecordInfo*>(nullptr);
        }
      }(),
  };
  return kOps;
}

// A field of record T held in `member`, with the same key in all three
// document formats.
template <class T, class V>
FieldInfo Field(std::string name, V T::*member, std::string key) {
  FieldInfo f;
  f.name = std::move(name);
  f.json_key = key;
  f.yaml_key = key;
  f.toml_key = std::move(key);
  f.ops = &OpsOf<V>();
  f.access = [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); };
  return f;
}

// What Load fills and Save writes: a value with the operations of its type.
struct Target {
  void* value;
  const TypeOps* ops;
};

template <class V>
Target MakeTarget(V& value) {
  return Target{&value, &OpsOf<V>()};
}
// Writers only read through the target.
template <class V>
Target MakeTarget(const V& value) {
  return Target{const_cast<V*>(&value), &OpsOf<V>()};
}

}  // namespace shared::config
