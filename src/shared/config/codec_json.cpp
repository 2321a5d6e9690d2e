// JSON documents as the system's own string writer writes them (json_reader.cpp
// reads them), and the fields that hold any JSON value.
#include <boost/json.hpp>
#include <string_view>

#include "commons/json_writer.h"
#include "shared/config/describe.h"
#include "shared/config/internal/formats.h"

namespace shared::config {
namespace {

using Type = Node::Type;

// Recursively turns a Node into a Boost value. This is the decoding side: Decode below stores the
// result in a field of type boost::json::value, whatever format the document came from.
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
      // The order decides the type: integer first, then double, then bool, and text if none fits,
      // so 42 becomes an integer and 1.5 a double. The overflow flag is not read here, so an
      // integer too big for int64 is simply offered to YamlDouble next.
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
      // A key that occurs twice in the map keeps its last value, because operator[] finds the
      // existing member and the assignment replaces it.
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
      // Node integers are signed, so a value above INT64_MAX has to become a double and may be
      // rounded: 18446744073709551615 turns into 18446744073709551616.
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

// Appends to out as it walks the tree, so after a failure out holds a partial document. WriteJson
// drops that text and returns only the error.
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
      // The one step that can fail by itself, as AppendNumber refuses NaN and infinity for JSON.
      // The list and map cases pass that error up at once.
      return internal::AppendNumber(out, n.number, Format::kJson);
    case Type::kString:
    case Type::kScalar:
      // A plain scalar is quoted like a string here, whereas ToJson would give it a type: the
      // scalar 42 is written as "42".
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
        // Entries go out in the order of n.map, so the order in which a record's fields were
        // encoded is the order in the text.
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

// Accepts every kind of node, so it never returns an error. The options are not consulted: a null
// node stores JSON null even where null_is_zero is off.
commons::Status Codec<boost::json::value>::Decode(boost::json::value& v, const Node& n,
                                                  const DecodeOptions&) {
  v = ToJson(n);
  return {};
}
Node Codec<boost::json::value>::Encode(const boost::json::value& v, Format) { return FromJson(v); }
// Only JSON null counts as zero. An empty object, an empty string or 0 is a value, so omit_empty
// still writes it.
bool Codec<boost::json::value>::IsZero(const boost::json::value& v) { return v.is_null(); }

namespace internal {

commons::Result<std::string> WriteJson(const Node& doc) {
  std::string out;
  if (auto st = AppendJson(doc, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace internal
}  // namespace shared::config
