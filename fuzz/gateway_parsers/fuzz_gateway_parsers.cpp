// Any `route -n` or `ip route show` output: each parser finds a gateway or
// says it found none, and what it finds is an address that prints and reads
// back as itself on an interface name that is one field. Every field of the
// output also goes through the address parser, whose IPv4 text form is
// canonical (no leading zeros), so it must print exactly as it was read.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "shared/util/net/gateway/gateway.h"

namespace {

using shared::util::net::gateway::Gateway;
using shared::util::net::gateway::IP;

void CheckAddress(std::string_view text) {
  const auto ip = IP::Parse(text);
  if (!ip) return;
  const std::string printed = ip->String();
  const auto again = IP::Parse(printed);
  FUZZ_CHECK(again && *again == *ip, "an address prints as text that reads back as itself");
  FUZZ_CHECK(again->String() == printed, "an address has one printed form");
  if (ip->family == IP::Family::kV4) {
    FUZZ_CHECK(printed == text, "an IPv4 address prints exactly as it was read");
  }
  for (char c : printed) {
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':',
               "an address prints in lower-case hexadecimal, digits, dots and colons");
  }
}

void CheckGateway(const commons::Result<Gateway>& g, std::string_view output) {
  if (!g) {
    FUZZ_CHECK(g.error().Is(shared::util::net::gateway::errNoGateway()),
               "a parser that finds nothing says no gateway found");
    return;
  }
  const auto again = IP::Parse(g->address.String());
  FUZZ_CHECK(again && *again == g->address, "the gateway prints and reads back as itself");
  FUZZ_CHECK(!g->interface_name.empty(), "the interface has a name");
  FUZZ_CHECK(output.find(g->interface_name) != std::string_view::npos,
             "the interface name is taken from the output");
  FUZZ_CHECK(g->interface_name.find_first_of(" \t\n\v\f\r") == std::string::npos,
             "the interface name is one field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckGateway(shared::util::net::gateway::parseLinuxRoute(in), in);
  CheckGateway(shared::util::net::gateway::parseLinuxIPRoute(in), in);
  CheckAddress(in);
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == ' ' || in[i] == '\t' || in[i] == '\n') {
      if (i > start) CheckAddress(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return 0;
}
