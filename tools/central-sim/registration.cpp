// Decoding an agent's registration payload strictly, so that a sloppy encoder
// shows up in the substitute server's output instead of passing unnoticed.
#include "registration.h"

#include <array>
#include <boost/json.hpp>

#include "commons/json_writer.h"
#include "commons/mask_key.h"

namespace central_sim {
namespace json = boost::json;
namespace module = central::api::module;

namespace {

// Decodes a registration in layers: base64 to bytes, bytes to a JSON object, its members into a
// record, and the text of the description member parsed once more into a second record. ForEachKey
// supplies the members to look for, and the C++ type of each field picks the ReadMember overload
// that checks it. An absent member is noted in `missing` and decoding goes on, whereas a wrong
// type or malformed text ends it with an error.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Declared ahead because the two call each other: ReadMember for a nested record calls
// ReadMembers, which calls ReadMember again for each key.
template <module::Described Record>
commons::Status ReadMembers(const json::object& object, const std::string& path, Record& record,
                            std::vector<std::string>& missing);

// Reads `key` of `object` as text into `out`; records it as missing when it
// is absent and fails when it has another type.
commons::Status ReadMember(const json::object& object, std::string_view key,
                           const std::string& path, std::string& out,
                           std::vector<std::string>& missing) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) {
    missing.push_back(path + std::string(key));
    return {};
  }
  // A JSON null is present but not text, so it fails here and is not listed as missing.
  if (!value->is_string())
    return commons::Fail("member " + path + std::string(key) + " is not a string");
  out = std::string(value->get_string());
  return {};
}

// A member that is neither text nor a record (the number, the date) need
// only be there.
template <class Value>
commons::Status ReadMember(const json::object& object, std::string_view key,
                           const std::string& path, Value& /*out*/,
                           std::vector<std::string>& missing) {
  // The value is not looked at, so even null counts as present, and the record's field keeps what
  // it held.
  if (!object.contains(key)) missing.push_back(path + std::string(key));
  return {};
}

// A record is an object whose members are read in turn.
template <module::Described Record>
commons::Status ReadMember(const json::object& object, std::string_view key,
                           const std::string& path, Record& out,
                           std::vector<std::string>& missing) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) {
    // An absent record adds one entry under its own name; the members it would have held are not
    // listed.
    missing.push_back(path + std::string(key));
    return {};
  }
  if (!value->is_object())
    return commons::Fail("member " + path + std::string(key) + " is not an object");
  // The path grows by the key and a dot, so members of "host" inside "description." are reported
  // under "description.host.".
  return ReadMembers(value->get_object(), path + std::string(key) + ".", out, missing);
}

// Every member the table names for `Record`, in the table's order, up to the
// first one of the wrong type.
template <module::Described Record>
commons::Status ReadMembers(const json::object& object, const std::string& path, Record& record,
                            std::vector<std::string>& missing) {
  commons::Status status;
  module::ForEachKey<Record>([&](const auto& key) {
    // The callback cannot stop the walk, so after the first error it passes over the remaining
    // keys; those are neither read nor recorded as missing.
    if (status) status = ReadMember(object, key.name, path, record.*key.member, missing);
  });
  return status;
}

commons::Result<json::value> Parse(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return commons::Fail(std::string(what) + " is not JSON: " + ec.message());
  // Callers use get_object() on the result without testing its kind again, which this check makes
  // possible.
  if (!value.is_object()) return commons::Fail(std::string(what) + " is not a JSON object");
  return value;
}

}  // namespace

commons::Result<std::string> DecodeBase64(std::string_view text) {
  // Refuses empty text too. The multiple of four lets the loop below read whole groups without a
  // bounds check.
  if (text.empty() || text.size() % 4 != 0)
    return commons::Fail("base64 length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group. Elsewhere "=" goes on to
      // Sextet, which has no value for it, and is reported as an invalid character.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return commons::Fail("base64 data after padding");
      v[k] = Sextet(c);
      if (v[k] < 0) return commons::Fail("invalid base64 character");
    }
    // Four sextets make 24 bits, cut into three bytes less one for each padding character. "TWE="
    // gives 19, 22, 4 and 0, which is 0x4d6100; with one pad the bytes 0x4d and 0x61 are kept,
    // "Ma".
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

commons::Result<Registration> DecodeRegistration(std::string_view header_value) {
  auto raw = DecodeBase64(header_value);
  if (!raw) return commons::Fail("payload: " + raw.error().message());
  auto record = Parse(*raw, "payload");
  if (!record) return commons::Fail(record.error());

  Registration out;
  const json::object& top = record->get_object();
  if (auto s = ReadMembers(top, "", out.record, out.missing); !s) return commons::Fail(s.error());
  // Absence is not an error. Going on would hand Parse an empty text and turn an incomplete
  // payload into a failed one.
  if (!top.contains("description")) return out;

  auto description = Parse(out.record.Description, "description");
  if (!description) return commons::Fail(description.error());
  if (auto s = ReadMembers(description->get_object(), "description.", out.description, out.missing);
      !s)
    return commons::Fail(s.error());
  return out;
}

std::string Summary(const Registration& r) {
  using commons::json::Escape;
  using commons::json::Quote;
  // Fields the agent left out show as empty values, so the line has the same five labels for each
  // registration. The API key passes through MaskKey first, which keeps the full key out of the
  // output.
  const auto& host = r.description.Host;
  const auto& network = r.description.Network;
  return "host=" + Quote(host.Name, Escape::kPlain) +
         " platform=" + Quote(host.Platform, Escape::kPlain) +
         " interface=" + Quote(network.Name, Escape::kPlain) +
         " gateway=" + Quote(network.Gateway, Escape::kPlain) +
         " apiKey=" + Quote(commons::MaskKey(r.record.APIKey), Escape::kPlain);
}

}  // namespace central_sim
