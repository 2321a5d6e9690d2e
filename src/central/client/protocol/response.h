// The server's answer to a request and its error object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "central/client/protocol/header.h"
#include "commons/error.h"

namespace central::client::protocol {

using ProtocolErrorCode = int64_t;

// The one error code the client interprets: a failed call with a message.
inline constexpr ProtocolErrorCode kInternalError = -32603;

struct ProtocolError {
  ProtocolErrorCode Code = 0;          // "code", always written
  std::optional<std::string> Message;  // "message", null when absent
  std::optional<std::string> Data;     // "data": raw JSON text, null when absent
};

struct Response : Header {
  uint64_t ID = 0;                     // "id", always written
  std::optional<std::string> Result;   // "result": raw JSON text, when present
  std::optional<ProtocolError> Error;  // "error", when present
};

// Appends the compact JSON object and one line feed. Result and Data are
// written as the raw JSON text they hold.
void Write(const ProtocolError& e, std::string& out);
void Write(const Response& r, std::string& out);

// Reads one message in the response shape into `out` (emptied first).
// "result" and "data" keep the exact text of their values.
commons::Status ReadResponse(std::string_view payload, Response& out);

// Checks that `text` is exactly one JSON value, white space around it
// allowed, and reports the reader's error otherwise.
commons::Status CheckValue(std::string_view text);

// Decodes `text` as one JSON string into `out`.
commons::Status ReadText(std::string_view text, std::string& out);

}  // namespace central::client::protocol
