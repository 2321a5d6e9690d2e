// The three document formats behind unmarshalData and marshal: each turns
// bytes into a Node and a Node into bytes. The readers catch their library's
// exceptions; marshal catches the writers'. Not part of the unit's
// interface: codec_node.cpp dispatches to them, and the formats share the
// YAML scalar rules and the number text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "shared/config/describe.h"

namespace shared::config::internal {

// JSON (codec_json.cpp): compact, keys in the Node's order.
commons::Result<Node> ReadJson(std::string_view data);
commons::Result<std::string> WriteJson(const Node& doc);

// YAML (codec_yaml.cpp): plain scalars stay untyped (Node::Type::kScalar).
commons::Result<Node> ReadYaml(std::string_view data);
// Ends with a line break.
commons::Result<std::string> WriteYaml(const Node& doc);

// What a plain YAML scalar reads as: YAML 1.1 booleans; decimal, 0x, 0o or
// 0b integers with an optional sign and "_" between digits (`overflow` set
// when the digits are too many for int64); floating point with .inf and
// .nan.
std::optional<bool> YamlBool(std::string_view s);
std::optional<int64_t> YamlInt(std::string_view s, bool* overflow);
std::optional<double> YamlDouble(std::string_view s);

// TOML (codec_toml.cpp): the document must be a record; nested tables are
// indented by two spaces.
commons::Result<Node> ReadToml(std::string_view data);
commons::Result<std::string> WriteToml(const Node& doc);

// The shortest text that reads back as `d` (codec_node.cpp). JSON refuses
// NaN and the infinities; TOML marks an integral value with ".0".
commons::Status AppendNumber(std::string& out, double d, Format f);

}  // namespace shared::config::internal
