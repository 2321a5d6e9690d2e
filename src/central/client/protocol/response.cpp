// Responses and their error objects: the writer, and the reader that keeps
// "result" and "data" as raw text for the call's own target to decode.
#include "central/client/protocol/response.h"

#include <fmt/format.h>

#include "central/client/protocol/internal/json_scan.h"
#include "commons/json_writer.h"

namespace central::client::protocol {
namespace {

// Converts responses and error objects to JSON text and back. Writing appends to the caller's
// string and inserts result and data verbatim, so these must already hold valid JSON. Reading
// walks the object with one Scanner, which the nested error reader shares, and dispatches on each
// member's name; unknown members are validated and skipped, and a repeated one replaces the
// earlier value. A failed read can leave the record partly filled.
void AppendError(const ProtocolError& e, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{{\"code\":{},\"message\":", e.Code);
  if (e.Message) {
    commons::json::AppendString(out, *e.Message);
  } else {
    out += "null";
  }
  out += ",\"data\":";
  // Both arms are views, so the conditional does not copy the data.
  out += e.Data ? std::string_view(*e.Data) : std::string_view("null");
  out += '}';
}

// A member that holds any value as raw text; null reads as absent.
commons::Status ReadRaw(internal::Scanner& s, std::optional<std::string>& out) {
  out.reset();
  if (s.Null()) return {};
  auto raw = s.RawValue();
  if (!raw) return std::unexpected(raw.error());
  // Copies the text, because the raw view points into the payload.
  out.emplace(*raw);
  return {};
}

commons::Status ReadError(internal::Scanner& s, std::optional<ProtocolError>& out) {
  out.reset();
  if (s.Null()) return {};
  if (s.Peek() != '{') return s.TypeError("error", "an object");
  // Engaged before any member is read, so "error":{} still counts as an error; only null or a
  // missing member leaves it absent.
  ProtocolError& e = out.emplace();
  static constexpr std::string_view kKeys[] = {"code", "message", "data"};
  return s.Object([&](std::string_view name) -> commons::Status {
    switch (internal::MatchKey(name, kKeys)) {
      case 0:
        if (s.Null()) {
          e.Code = 0;
          return {};
        }
        return s.Signed("code", e.Code);
      case 1:
        if (s.Null()) {
          e.Message.reset();
          return {};
        }
        if (s.Peek() != '"') return s.TypeError("message", "a string");
        return s.String(e.Message.emplace());
      case 2:
        return ReadRaw(s, e.Data);
      default:
        return s.SkipValue();
    }
  });
}

}  // namespace

void Write(const ProtocolError& e, std::string& out) {
  AppendError(e, out);
  out += '\n';
}

void Write(const Response& r, std::string& out) {
  out += "{\"protocol\":";
  commons::json::AppendString(out, r.Protocol);
  fmt::format_to(std::back_inserter(out), ",\"id\":{}", r.ID);
  // An absent result or error is left out entirely, whereas the id is written even when 0.
  if (r.Result) {
    out += ",\"result\":";
    out += *r.Result;
  }
  if (r.Error) {
    out += ",\"error\":";
    AppendError(*r.Error, out);
  }
  out += "}\n";
}

commons::Status ReadResponse(std::string_view payload, Response& out) {
  // Clears what an earlier message left in a reused record; a missing id thus reads as 0, the same
  // as null.
  out.Protocol.clear();
  out.ID = 0;
  out.Result.reset();
  out.Error.reset();
  static constexpr std::string_view kKeys[] = {"protocol", "id", "result", "error"};
  internal::Scanner s(payload);
  const char first = s.Peek();
  if (first != '{') {
    // Malformed input reports its syntax error first: [1 gives the unexpected end, [1] the wrong
    // kind. An empty payload also fails here.
    if (auto st = s.SkipValue(); !st) return st;
    return commons::Fail(fmt::format("cannot read {} into a response", internal::KindName(first)));
  }
  auto st = s.Object([&](std::string_view name) -> commons::Status {
    switch (internal::MatchKey(name, kKeys)) {
      case 0:
        if (s.Null()) {
          out.Protocol.clear();
          return {};
        }
        if (s.Peek() != '"') return s.TypeError("protocol", "a string");
        return s.String(out.Protocol);
      case 1:
        if (s.Null()) {
          out.ID = 0;
          return {};
        }
        return s.Unsigned("id", out.ID);
      case 2:
        return ReadRaw(s, out.Result);
      case 3:
        return ReadError(s, out.Error);
      default:
        return s.SkipValue();
    }
  });
  if (!st) return st;
  // Accepts the line feed that Write appends, but not a second object.
  return s.ExpectEnd();
}

commons::Status CheckValue(std::string_view text) {
  internal::Scanner s(text);
  if (auto st = s.SkipValue(); !st) return st;
  // SkipValue stops behind the first value, so "1 2" is refused only by this step.
  return s.ExpectEnd();
}

commons::Status ReadText(std::string_view text, std::string& out) {
  internal::Scanner s(text);
  const char first = s.Peek();
  // `out` stays untouched when the value is not a string; String clears it before decoding.
  if (first != '"') {
    if (auto st = s.SkipValue(); !st) return st;
    return commons::Fail(fmt::format("cannot read {} into a text", internal::KindName(first)));
  }
  if (auto st = s.String(out); !st) return st;
  return s.ExpectEnd();
}

}  // namespace central::client::protocol
