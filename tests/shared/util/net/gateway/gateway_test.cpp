// Gateway discovery: the tools' output over a table, the IP text forms, and
// route before ip with fake tools on PATH.
#include "shared/util/net/gateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/limits.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace shared::util::net::gateway {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Checks gateway discovery at three levels: the two output parsers over a table of cases, the
// parsing and printing of IP addresses, and the whole search with shell scripts standing in for
// route and ip. The scripts run as real processes, so exit codes, signals, standard error and
// oversized output take the same path as with installed tools. This sample listing serves both the
// parser table and the test in which route wins.
constexpr char kRouteTable[] =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         192.168.1.1     0.0.0.0         UG    100    0        0 eth0\n"
    "192.168.1.0     0.0.0.0         255.255.255.0   U     100    0        0 eth0\n";

// Holds the parser as a function pointer, so one test body serves both output formats.
struct ParseCase {
  const char* name;
  commons::Result<Gateway> (*parse)(std::string_view);
  std::string output;
  std::string gateway;  // empty: "no gateway found"
  std::string interface;
};

// GoogleTest finds this by argument type and prints the case name instead of the bytes of the
// struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, FindsTheFirstQualifyingLine) {
  const ParseCase& c = GetParam();
  const auto result = c.parse(c.output);
  // The failure branch must return here, since the checks below dereference a result that has no
  // value.
  if (c.gateway.empty()) {
    ASSERT_FALSE(result.has_value()) << result->address.String() << " " << result->interface_name;
    EXPECT_TRUE(result.error().Is(errNoGateway()));
    EXPECT_EQ(result.error().message(), "no gateway found");
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->address.String(), c.gateway);
  EXPECT_EQ(result->interface_name, c.interface);
}

const ParseCase kParseCases[] = {
    {"RouteHeadersSkipped", parseLinuxRoute, kRouteTable, "192.168.1.1", "eth0"},
    {"RouteTwoDefaultsFirstWins", parseLinuxRoute,
     "0.0.0.0 10.0.0.1 0.0.0.0 UG 50 0 0 wlan0\n0.0.0.0 10.0.0.2 0.0.0.0 UG 10 0 0 eth1\n",
     "10.0.0.1", "wlan0"},
    {"RouteZeroGatewayIsAnAddress", parseLinuxRoute, "0.0.0.0 0.0.0.0 0.0.0.0 U 0 0 0 ppp0\n",
     "0.0.0.0", "ppp0"},
    {"RouteShortLineSkipped", parseLinuxRoute,
     "0.0.0.0 10.0.0.9 0.0.0.0 UG 0 0 0\n0.0.0.0 10.0.0.1 0.0.0.0 UG 0 0 0 eth2\n", "10.0.0.1",
     "eth2"},
    {"RouteGatewayNotAnAddress", parseLinuxRoute,
     "0.0.0.0 gateway.lan 0.0.0.0 UG 0 0 0 eth0\n0.0.0.0 010.0.0.1 0.0.0.0 UG 0 0 0 eth0\n", "",
     ""},
    {"RouteMarkerIsWholeField", parseLinuxRoute,
     "0.0.0.00 10.0.0.1 0.0.0.0 UG 0 0 0 eth0\ndefault 10.0.0.1 0.0.0.0 UG 0 0 0 eth0\n", "", ""},
    {"RouteOddSpacingAndCarriageReturns", parseLinuxRoute,
     "\t 0.0.0.0\t\t172.16.0.1  0.0.0.0 UG 0 0 0   enp3s0  \r\n", "172.16.0.1", "enp3s0"},
    {"RouteLastLineWithoutLineFeed", parseLinuxRoute,
     "junk\n0.0.0.0 10.1.1.1 0.0.0.0 UG 0 0 0 eth9", "10.1.1.1", "eth9"},
    {"RouteNonUtf8BytesAroundTheRoute", parseLinuxRoute,
     "\xff\xfe\x80 garbage\n0.0.0.0 10.2.2.2 0.0.0.0 UG 0 0 0 \xc3\xa9th0\n", "10.2.2.2",
     "\xc3\xa9th0"},
    {"RouteExtraColumnsKept", parseLinuxRoute,
     "0.0.0.0 10.3.3.3 0.0.0.0 UG 0 0 0 eth3 extra more\n", "10.3.3.3", "eth3"},
    {"RouteEmptyOutput", parseLinuxRoute, "", "", ""},
    {"IpDhcpLine", parseLinuxIPRoute, "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n",
     "192.168.1.1", "eth0"},
    {"IpDeviceOnlyRouteSkipped", parseLinuxIPRoute,
     "default dev tun0 scope link\ndefault via 10.8.0.1 dev wlan0\n", "10.8.0.1", "wlan0"},
    {"IpShortLineSkipped", parseLinuxIPRoute, "default via 10.0.0.1\n", "", ""},
    {"IpMarkerIsCaseSensitive", parseLinuxIPRoute, "Default via 10.0.0.1 dev eth0\n", "", ""},
    {"IpColumnsAreFixedPositions", parseLinuxIPRoute, "default proto 10.0.0.5 metric eth9 x\n",
     "10.0.0.5", "eth9"},
    {"IpIpv6GatewayCompressed", parseLinuxIPRoute,
     "default via FE80:0:0:0:0:0:0:1 dev eth0 proto ra metric 1024\n", "fe80::1", "eth0"},
    {"IpZoneIsNotAnAddress", parseLinuxIPRoute, "default via fe80::1%eth0 dev eth0\n", "", ""},
    {"IpUnicodeSpacesSeparateFields", parseLinuxIPRoute,
     "default\xc2\xa0via\xe2\x80\x89"
     "10.6.6.6 dev eth6\xe3\x80\x80x\n",
     "10.6.6.6", "eth6"},
    {"IpStrayBytesDoNotSeparate", parseLinuxIPRoute,
     "default via 10.6.6.6 dev eth\xc2\x41"
     "6\n",
     "10.6.6.6",
     "eth\xc2\x41"
     "6"},
    {"IpNonDefaultRoutesOnly", parseLinuxIPRoute,
     "192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.2\n", "", ""},
};

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Parsers, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Printing gives lower case without leading zeros and shortens the longest run of zero groups. Of
// two equal runs the first is shortened: 2001:DB8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
TEST(IPTest, TextForms) {
  const struct {
    const char* in;
    const char* out;  // nullptr: does not parse
  } cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"::", "::"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1111:2222:3333:4444:5555:6666:7777:8888:9999", nullptr},
  };
  for (const auto& c : cases) {
    const auto ip = IP::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->String(), c.out);
    }
  }
  // The explicit length of 8 keeps the trailing NUL in the view; taken as a plain C string, the
  // text would end before it and parse.
  EXPECT_FALSE(IP::Parse(std::string_view("1.2.3.4\0", 8)).has_value());
}

// Fake route and ip tools that answer only when called with the expected
// arguments, alone on PATH.
class DiscoverTest : public ::testing::Test {
 protected:
  void Route(const std::string& body) {
    // Any other argument list exits with 64, so a wrong call shows up as a failed tool.
    tools_.Script("route", "[ \"$#\" = 1 ] && [ \"$1\" = -n ] || exit 64\n" + body);
  }
  void Ip(const std::string& body) {
    tools_.Script("ip", "[ \"$#\" = 2 ] && [ \"$1 $2\" = 'route show' ] || exit 64\n" + body);
  }
  TempDir tools_;
  // With only this directory on PATH the machine's own route and ip cannot be found, which is why
  // script bodies name programs such as /bin/sleep by full path.
  ScopedEnv path_{"PATH", tools_.path()};
};

TEST_F(DiscoverTest, RouteWinsWhenItWorks) {
  Route("printf '%s' '" + std::string(kRouteTable) + "'");
  // A different address and interface from the route table's, so the result tells which tool was
  // used.
  Ip("echo 'default via 10.9.9.9 dev other0'");
  const auto gw = DiscoverGateway();
  ASSERT_TRUE(gw.has_value()) << gw.error().message();
  EXPECT_EQ(gw->address.String(), "192.168.1.1");
  EXPECT_EQ(gw->interface_name, "eth0");
}

TEST_F(DiscoverTest, FallsBackToIp) {
  const struct {
    const char* name;
    std::optional<std::string> route;  // nullopt: not installed
  } cases[] = {
      {"route missing", std::nullopt},
      {"route fails after printing a route",
       "echo '0.0.0.0 10.0.0.1 0.0.0.0 UG 0 0 0 eth0'; exit 1"},
      {"route killed", "echo '0.0.0.0 10.0.0.1 0.0.0.0 UG 0 0 0 eth0'; kill -9 $$"},
      {"route lists no default", "echo '10.0.0.0 0.0.0.0 255.0.0.0 U 0 0 0 eth0'"},
  };
  // Written once and kept for every case; only route changes between rounds.
  Ip("echo 'default via 10.0.0.254 dev wlan0 proto dhcp'");
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also works in the first round, and a
    // case without a script leaves route missing.
    std::filesystem::remove(tools_ / "route");
    if (c.route) Route(*c.route);
    const auto gw = DiscoverGateway();
    ASSERT_TRUE(gw.has_value()) << c.name << ": " << gw.error().message();
    EXPECT_EQ(gw->address.String(), "10.0.0.254") << c.name;
    EXPECT_EQ(gw->interface_name, "wlan0") << c.name;
  }
}

TEST_F(DiscoverTest, ReportsTheIpOutcomeWhenBothFail) {
  Route("exit 1");
  // Route's own "exit status 1" is not what the caller sees; the error of the last tool tried is.
  EXPECT_EQ(DiscoverGateway().error().message(),
            "exec: \"ip\": executable file not found in $PATH");

  std::filesystem::remove(tools_ / "route");
  EXPECT_EQ(DiscoverGateway().error().message(),
            "exec: \"ip\": executable file not found in $PATH");

  // Route is still missing here, so this outcome and the next come from ip alone.
  Ip("echo 'default via 10.0.0.1 dev eth0'; exit 2");
  EXPECT_EQ(DiscoverGateway().error().message(), "exit status 2");

  Ip("echo 'nothing here'");
  EXPECT_TRUE(DiscoverGateway().error().Is(errNoGateway()));
}

TEST_F(DiscoverTest, ReadsStandardErrorToo) {
  Route("echo '0.0.0.0 10.4.4.4 0.0.0.0 UG 0 0 0 eth4' >&2");
  // Called directly rather than through DiscoverGateway, so that a fallback to ip cannot hide a
  // route line that was missed.
  const auto gw = discoverGatewayUsingRoute();
  ASSERT_TRUE(gw.has_value()) << gw.error().message();
  EXPECT_EQ(gw->interface_name, "eth4");
}

TEST_F(DiscoverTest, OutputUpToTheLimitIsParsed) {
  // Binary noise that fills the limit but for the route line.
  const std::string line = "\n0.0.0.0 10.5.5.5 0.0.0.0 UG 0 0 0 eth5\n";
  // The noise is shorter than the limit by the length of the line, so both together come to
  // exactly kHostReadLimit bytes. The line feed that opens the line ends the noise, which would
  // otherwise run into the first field.
  tools_.Write("noise", std::string(commons::kHostReadLimit - line.size(), '\xff'));
  Route("/bin/cat '" + (tools_ / "noise") + "'; printf '%s' '" + line + "'");
  const auto gw = DiscoverGateway();
  ASSERT_TRUE(gw.has_value()) << gw.error().message();
  EXPECT_EQ(gw->address.String(), "10.5.5.5");
}

TEST_F(DiscoverTest, OutputPastTheLimitIsAFailedTool) {
  // 8 << 20 is 8388608 bytes, eight times the 1048576 named in the expected error.
  tools_.Write("noise", std::string(8 << 20, '\xff'));
  const struct {
    const char* name;
    std::string route;
  } cases[] = {
      {"8 MiB before the route", "/bin/cat '" + (tools_ / "noise") +
                                     "'; echo; echo '0.0.0.0 10.5.5.5 0.0.0.0 UG 0 0 0 eth5'"},
      {"a route printed forever", "exec /usr/bin/yes '0.0.0.0 10.6.6.6 0.0.0.0 UG 0 0 0 eth6'"},
  };
  for (const auto& c : cases) {
    Route(c.route);
    std::filesystem::remove(tools_ / "ip");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(discoverGatewayUsingRoute().error().message(),
              "exec: \"route\": output longer than 1048576 bytes")
        << c.name;
    // yes does not stop by itself, so coming back in time means the run ends at the limit instead
    // of waiting for the program to exit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    // The failure sends discovery on to ip, as any failed route does.
    Ip("echo 'default via 10.0.0.254 dev wlan0'");
    const auto gw = DiscoverGateway();
    ASSERT_TRUE(gw.has_value()) << c.name << ": " << gw.error().message();
    EXPECT_EQ(gw->interface_name, "wlan0") << c.name;
  }
}

// Each script names its interface after its own process id, and those with an even id sleep first,
// so the calls finish out of order. Process 4120 would print if4120 after 0.3 seconds and 4121
// would print if4121 at once; output mixed between calls would show up as a repeated or malformed
// name.
TEST_F(DiscoverTest, ConcurrentCallsDoNotShareOutput) {
  // Every call gets its own child's output, whichever ends first.
  Route(
      "case \"$$\" in *[02468]) /bin/sleep 0.3;; esac\necho \"0.0.0.0 10.0.0.1 0.0.0.0 UG 0 0 0 "
      "if$$\"");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements stay in place and each thread writes only its
  // own, without a lock.
  std::vector<std::string> names(8);
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&names, i] {
      auto gw = DiscoverGateway();
      // An error message is stored in place of the name and then fails the prefix check below,
      // which keeps the assertions on the main thread.
      names[i] = gw ? gw->interface_name : gw.error().message();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (const auto& name : names) EXPECT_THAT(name, ::testing::StartsWith("if"));
}

}  // namespace
}  // namespace shared::util::net::gateway
