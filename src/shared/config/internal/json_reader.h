// The JSON reader behind ReadJson and the checking tool's key positions.
// Boost.JSON's parser checks the text and hands each token to a handler that
// builds the Node in document order. Every member stays in it, a repeated key
// included, so that each is decoded in turn into the same record, as a later
// document would be.
//
// Called from any thread; it touches nothing but its arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config/describe.h"

namespace shared::config::internal {

// Where the parts of a value stand, side by side with its Node: the offsets of
// the keys of a map's entries, or of the elements of a list.
struct Where {
  size_t offset = 0;
  std::vector<Where> children;
};

struct JsonRead {
  // Every value carries its line and column (in bytes), both from 1.
  Node root;
  // Filled only when asked for.
  Where root_where;
  // Empty when the whole text was one JSON document; else the parser's
  // reason ("extra data" after a complete document).
  std::string error;
  // How much of the text the parser took; with an error, where it stopped.
  size_t used = 0;
};

JsonRead ParseJson(std::string_view data, bool with_offsets);

}  // namespace shared::config::internal
