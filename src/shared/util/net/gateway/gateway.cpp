// Gateway discovery from the routing tools' output (route, then ip), and the IP
// address text forms the host description uses.
#include "shared/util/net/gateway/gateway.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/util/net/gateway/command.h"

namespace shared::util::net::gateway {
namespace {

// Length of the white-space character at text[i], or 0. Besides ASCII blanks
// this knows the UTF-8 forms of the Unicode white-space characters.
size_t SpaceAt(std::string_view text, size_t i) {
  // Bytes past the end read as 0, which no lead or continuation test accepts, so a sequence cut
  // off at the end of the text counts as no space.
  const auto b = [&](size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : 0u;
  };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xc2:
      return b(1) == 0x85 || b(1) == 0xa0 ? 2 : 0;
    case 0xe1:
      return b(1) == 0x9a && b(2) == 0x80 ? 3 : 0;  // U+1680
    case 0xe2:
      // The upper bound alone also lets through third bytes below 0x80, including the 0 for a
      // missing byte; the check on the next line turns those away.
      if (b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
        return b(2) >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+2028, U+2029, U+202F
      }
      return b(1) == 0x81 && b(2) == 0x9f ? 3 : 0;  // U+205F
    case 0xe3:
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

// Splits at runs of white space without producing empty fields. The fields are views into `line`,
// so its text must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    const size_t space = SpaceAt(line, i);
    if (space == 0) {
      if (start == std::string_view::npos) start = i;
      // Stepping bytewise through a multi-byte character is fine: its continuation bytes (0x80 to
      // 0xbf) match no case in SpaceAt.
      ++i;
      continue;
    }
    if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
    start = std::string_view::npos;
    i += space;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// `minimum` must be greater than both column indexes, because ParseTable indexes the fields after
// checking only that count.
struct Columns {
  std::string_view marker;
  size_t gateway;
  size_t interface;
  size_t minimum;
};

commons::Result<Gateway> ParseTable(std::string_view output, const Columns& columns) {
  while (true) {
    const size_t end = output.find('\n');
    const std::vector<std::string_view> fields = Fields(output.substr(0, end));
    if (fields.size() >= columns.minimum && fields[0] == columns.marker) {
      // A marker line without an address in that column is passed over and the search goes on: in
      // "default dev tun0 scope link", field 2 would be "tun0".
      if (auto ip = IP::Parse(fields[columns.gateway])) {
        return Gateway{*ip, std::string(fields[columns.interface])};
      }
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return commons::Fail(errNoGateway());
}

// The parser's views point into the local `output`; the Gateway it returns owns its strings, so
// nothing refers to that text afterwards.
commons::Result<Gateway> RunAndParse(const Command& command,
                                     commons::Result<Gateway> (*parse)(std::string_view)) {
  auto output = RunCommand(command);
  if (!output) return commons::Fail(output.error());
  return parse(*output);
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton wants a terminated string; no address text is that long.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IP ip;
  // An IPv4 address fills 4 bytes and leaves the other 12 zero, which the defaulted comparison
  // relies on, as it compares all 16.
  if (::inet_pton(AF_INET, buffer, ip.bytes.data()) == 1) {
    ip.family = Family::kV4;
    return ip;
  }
  if (::inet_pton(AF_INET6, buffer, ip.bytes.data()) == 1) {
    ip.family = Family::kV6;
    return ip;
  }
  return std::nullopt;
}

std::string IP::String() const {
  char buffer[INET6_ADDRSTRLEN];
  const int af = family == Family::kV4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

const commons::Error& errNoGateway() {
  static const commons::Error kError("no gateway found");
  return kError;
}

commons::Result<Gateway> parseLinuxRoute(std::string_view output) {
  return ParseTable(output, Columns{"0.0.0.0", 1, 7, 8});
}

commons::Result<Gateway> parseLinuxIPRoute(std::string_view output) {
  return ParseTable(output, Columns{"default", 2, 4, 5});
}

commons::Result<Gateway> discoverGatewayUsingRoute() {
  return RunAndParse(Command{.program = "route", .args = {"-n"}}, parseLinuxRoute);
}

commons::Result<Gateway> discoverGatewayUsingIp() {
  return RunAndParse(Command{.program = "ip", .args = {"route", "show"}}, parseLinuxIPRoute);
}

commons::Result<Gateway> DiscoverGateway() {
  // Output without a usable default route counts as a failure too, and the first tool's error is
  // dropped.
  if (auto via_route = discoverGatewayUsingRoute()) return via_route;
  return discoverGatewayUsingIp();
}

}  // namespace shared::util::net::gateway
