// The ready-made call result targets: the raw JSON text, or a JSON string.
#include "central/client/result.h"

#include "central/client/protocol/response.h"

namespace central::client {

commons::Status RawResult::Decode(std::string_view json) {
  if (auto st = protocol::CheckValue(json); !st) return st;
  text_.assign(json);
  return {};
}

commons::Status TextResult::Decode(std::string_view json) {
  return protocol::ReadText(json, value_);
}

}  // namespace central::client
