// Requests and notifications: their compact JSON form, written by hand, and the
// strict reader of the notification shape.
#include "central/client/protocol/header.h"

#include <fmt/format.h>

#include <cstring>

#include "central/client/protocol/internal/json_scan.h"
#include "commons/json_writer.h"

namespace central::client::protocol {
namespace {

using commons::json::AppendString;

void AppendNotificationMembers(const Notification& n, std::string& out) {
  out += "{\"protocol\":";
  AppendString(out, n.Protocol);
  out += ",\"method\":";
  AppendString(out, n.Method);
  if (!n.Params.empty()) {
    out += ",\"params\":[";
    for (size_t i = 0; i < n.Params.size(); ++i) {
      if (i > 0) out += ',';
      AppendString(out, n.Params[i]);
    }
    out += ']';
  }
}

commons::Status ReadParams(internal::Scanner& s, std::vector<std::string>& params) {
  params.clear();
  if (s.Null()) return {};
  if (s.Peek() != '[') return s.TypeError("params", "a list of strings");
  if (auto st = s.Expect('[', "in array"); !st) return st;
  if (s.Peek() == ']') return s.Expect(']', "after array element");
  // One allocation for the usual few parameters, not one per doubling.
  params.reserve(4);
  for (;;) {
    if (s.Peek() != '"') return s.TypeError("params", "a list of strings");
    if (auto st = s.String(params.emplace_back()); !st) return st;
    const char c = s.Peek();
    if (c == ']') return s.Expect(']', "after array element");
    if (auto st = s.Expect(',', "after array element"); !st) return st;
  }
}

// The form every notification the server writes has: the three members in
// this order, compact, their texts plain ASCII, white space only at the end.
// Read without the general scanner; at anything else it returns false, with
// `out` half filled, and the general reader starts over.
bool ReadCompactNotification(std::string_view in, Notification& out) {
  const char* p = in.data();
  const char* const end = p + in.size();
  const auto literal = [&](std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
      return false;
    }
    p += word.size();
    return true;
  };
  // The cursor is behind the opening quotation mark.
  const auto text = [&](std::string& s) {
    const size_t n = internal::PlainRun(p, end);
    if (static_cast<size_t>(end - p) <= n || p[n] != '"') return false;
    s.assign(p, n);
    p += n + 1;
    return true;
  };
  if (!literal(R"({"protocol":")") || !text(out.Protocol) || !literal(R"(,"method":")") ||
      !text(out.Method)) {
    return false;
  }
  out.Params.clear();
  if (literal(R"(,"params":[)") && !literal("]")) {
    for (;;) {
      if (!literal("\"") || !text(out.Params.emplace_back())) return false;
      if (literal("]")) break;
      if (!literal(",")) return false;
    }
  }
  if (!literal("}")) return false;
  while (p < end && internal::Scanner::IsSpace(*p)) ++p;
  return p == end;
}

}  // namespace

void Write(const Notification& n, std::string& out) {
  AppendNotificationMembers(n, out);
  out += "}\n";
}

void Write(const Request& r, std::string& out) {
  AppendNotificationMembers(r, out);
  if (r.ID != 0) fmt::format_to(std::back_inserter(out), ",\"id\":{}", r.ID);
  out += "}\n";
}

commons::Status ReadNotification(std::string_view payload, Notification& out) {
  if (ReadCompactNotification(payload, out)) return {};
  out.Protocol.clear();
  out.Method.clear();
  out.Params.clear();
  static constexpr std::string_view kKeys[] = {"protocol", "method", "params"};
  internal::Scanner s(payload);
  const char first = s.Peek();
  if (first != '{') {
    if (auto st = s.SkipValue(); !st) return st;
    return commons::Fail(
        fmt::format("cannot read {} into a notification", internal::KindName(first)));
  }
  auto st = s.Object([&](std::string_view name) -> commons::Status {
    const int key = internal::MatchKey(name, kKeys);
    switch (key) {
      case 0:
      case 1: {
        std::string& text = key == 0 ? out.Protocol : out.Method;
        if (s.Null()) {
          text.clear();
          return {};
        }
        if (s.Peek() != '"') return s.TypeError(kKeys[key], "a string");
        return s.String(text);
      }
      case 2:
        return ReadParams(s, out.Params);
      default:
        return s.SkipValue();
    }
  });
  if (!st) return st;
  return s.ExpectEnd();
}

}  // namespace central::client::protocol
