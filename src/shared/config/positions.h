// What a document holds beyond whether it decodes, for tools that check
// documents before the agent reads them: where decoding fails, and which keys
// name no field of the record. The verdict itself is unmarshalData's, so a
// document passes here exactly when it passes for the agent.
//
// Key positions and the failing key of a value of the wrong type are found in
// JSON documents, the form of every document the agent reads; for YAML and
// TOML only the reader's own syntax position is given.
//
// Called from any thread; it touches nothing but its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "shared/config/describe.h"

namespace shared::config {

// A place in a document, both counted from 1; columns count characters.
struct TextPosition {
  size_t line = 0;
  size_t column = 0;
};

// The position of the byte at `offset` of `data`.
TextPosition PositionAt(std::string_view data, size_t offset);

// One key of a record in the document.
struct DocumentKey {
  std::string path;    // the document's keys down to it, "central.url", "items[0].name"
  std::string field;   // the field names down to it, "Central.URL"; empty when unknown
  TextPosition at;     // where the key starts (its opening quote)
  bool known = false;  // a field takes it (exactly, or without regard to letter case)
  std::vector<std::string> known_keys;  // the keys the record at this place has
  // Its value is no object: a later key of the same field in the same
  // object replaces it rather than adding to it.
  bool replaces = false;
};

struct Inspection {
  // unmarshalData's verdict on the document.
  commons::Status decoded;
  // Where the decoding failed, when the reader or the failing key tells.
  std::optional<TextPosition> error_at;
  // Every key of a record in the document, in document order; entries of
  // maps are values, not keys, and are left out.
  std::vector<DocumentKey> keys;
};

// Decodes `data` into `target` by `ext` as unmarshalData does (its verdict and
// its effect on the target), then finds positions and keys. After a failed
// decoding the target may hold more of the document than unmarshalData left.
Inspection InspectData(Target target, std::string_view ext, std::string_view data);

}  // namespace shared::config
