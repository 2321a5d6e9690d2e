// The registration payload: the gateway's interface found through fake tools
// and interfaces, and the exact bytes a fixture host sends.
#include "auth/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace auth {
namespace {

namespace json = boost::json;
namespace module = central::api::module;
using shared::util::net::gateway::IP;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// value() is taken without a check, so callers must pass literals that parse. Spelling is free:
// the upper-case, uncompressed FE80 form used in TypicalHost is expected back as
// fe80::5054:ff:fe12:3456.
InterfaceAddress Address(const char* ip, int prefix) {
  return InterfaceAddress{IP::Parse(ip).value(), prefix};
}

// An InterfaceSource answering from public fields that a test may change between two calls. A set
// error wins over the data beside it, so a test can fail one step without emptying the lists.
class FakeInterfaces final : public InterfaceSource {
 public:
  commons::Result<std::vector<NetInterface>> Interfaces() override {
    if (list_error) return commons::Fail(*list_error);
    return list;
  }
  commons::Result<std::vector<InterfaceAddress>> Addresses(const NetInterface& interface) override {
    if (address_error) return commons::Fail(*address_error);
    asked.push_back(interface.name);
    // operator[] yields an empty list for a name without an entry. That is how tun0, which
    // TypicalHost gives no addresses, ends up with the expected empty Address.
    return addresses[interface.name];
  }

  std::vector<NetInterface> list;
  std::map<std::string, std::vector<InterfaceAddress>> addresses;
  // Unset means success. Tests keep their own copy of the error they put here and compare with Is,
  // which shows that the error itself came through and not just a similar text.
  std::optional<commons::Error> list_error;
  std::optional<commons::Error> address_error;
  std::vector<std::string> asked;
};

// Each interface covers one case: eth0 has two addresses to be joined with "|", tun0 has neither
// address nor hardware address, and ib0 has a 20-byte hardware address.
FakeInterfaces TypicalHost() {
  FakeInterfaces f;
  f.list = {{"lo", {}},
            {"eth0", {0x52, 0x54, 0x00, 0xAB, 0xcd, 0x01}},
            {"eth0", {0x99}},  // a later interface of the same name is never taken
            {"tun0", {}},
            {"ib0", std::vector<uint8_t>(20, 0xA0)}};
  f.addresses["lo"] = {Address("127.0.0.1", 8)};
  f.addresses["eth0"] = {Address("192.168.1.10", 24), Address("FE80:0:0:0:5054:ff:fe12:3456", 64)};
  f.addresses["ib0"] = {Address("2001:db8::7", 128)};
  return f;
}

// A fake route tool alone on PATH.
class NetworkTest : public ::testing::Test {
 protected:
  // Prints one default route in the column order of route -n, with the gateway second and the
  // interface last. A further call replaces the script, so a test can move the gateway to another
  // interface midway.
  void RouteVia(const std::string& gateway, const std::string& interface) {
    tools_.Script("route", "echo '0.0.0.0 " + gateway + " 0.0.0.0 UG 0 0 0 " + interface + "'");
  }
  // Must stay declared above path_, whose initialiser reads tools_.path(); members are built in
  // declaration order.
  TempDir tools_;
  // PATH holds this one folder, so the machine's own route and ip cannot answer. Scripts run under
  // it must rely on shell built-ins or full paths.
  ScopedEnv path_{"PATH", tools_.path()};
  FakeInterfaces interfaces_ = TypicalHost();
};

TEST_F(NetworkTest, DescribesTheGatewayInterface) {
  const struct {
    std::string gateway_interface;
    std::string address;
    std::string mac;
  } cases[] = {
      {"eth0", "192.168.1.10/24|fe80::5054:ff:fe12:3456/64", "52:54:00:ab:cd:01"},
      {"tun0", "", ""},
      {"ib0", "2001:db8::7/128", ""},  // checked below
  };
  for (const auto& c : cases) {
    RouteVia("192.168.1.1", c.gateway_interface);
    // Declared inside the loop so that nothing from the eth0 case can remain and hide a field that
    // the tun0 case ought to leave empty.
    module::NoAuthProbeDescriptionNetwork network;
    ASSERT_TRUE(getNetwork(network, interfaces_).has_value()) << c.gateway_interface;
    EXPECT_EQ(network.Name, c.gateway_interface);
    EXPECT_EQ(network.Gateway, "192.168.1.1");
    EXPECT_EQ(network.Address, c.address);
    // Twenty bytes of 0xA0 come out as nineteen "a0:" groups and a last "a0", which the pattern
    // counts; the table's mac column is not consulted for this case.
    if (c.gateway_interface == "ib0") {
      // Hardware addresses longer than six bytes are written whole.
      EXPECT_THAT(network.MacAddress, ::testing::MatchesRegex("(a0:){19}a0"));
    } else {
      EXPECT_EQ(network.MacAddress, c.mac);
    }
  }
}

TEST_F(NetworkTest, Ipv6GatewayFromTheIpTool) {
  // With no route script on PATH the gateway can come only from ip. Removing a file that does not
  // exist just returns false, so this holds whether or not a script was written before.
  std::filesystem::remove(tools_ / "route");
  tools_.Script("ip", "echo 'default via FE80::0:1 dev eth0 proto ra metric 1024'");
  module::NoAuthProbeDescriptionNetwork network;
  ASSERT_TRUE(getNetwork(network, interfaces_).has_value());
  EXPECT_EQ(network.Gateway, "fe80::1");
}

TEST_F(NetworkTest, Failures) {
  module::NoAuthProbeDescriptionNetwork network;

  // No tool at all: the ip tool's error, unchanged.
  EXPECT_EQ(getNetwork(network, interfaces_).error().message(),
            "exec: \"ip\": executable file not found in $PATH");

  // "eth" is a prefix of "eth0", so a lookup by prefix or substring would wrongly succeed here.
  RouteVia("10.0.0.1", "eth");  // names are compared exactly
  EXPECT_EQ(getNetwork(network, interfaces_).error().message(),
            "Interface of gateway is not exist");

  // Back to an interface that exists, so that the errors set below are the only reason left to
  // fail.
  RouteVia("10.0.0.1", "eth0");
  const commons::Error list_error("netlink: permission denied");
  interfaces_.list_error = list_error;
  EXPECT_TRUE(getNetwork(network, interfaces_).error().Is(list_error));

  // The list is read before the addresses, so a list error left in place would hide the address
  // error.
  interfaces_.list_error.reset();
  const commons::Error address_error("address list failed");
  interfaces_.address_error = address_error;
  EXPECT_TRUE(getNetwork(network, interfaces_).error().Is(address_error));
}

// Every host this runs on has a loopback interface with 127.0.0.1/8: both
// readers of the system's interfaces find it, with no hardware address.
TEST(SystemInterfacesTest, LoopbackAsBothReadersSeeIt) {
  // The loop below holds a raw pointer into this snapshot, so it has to live until the loop is
  // done.
  auto snapshot = ReadSystemInterfaces();
  for (InterfaceSource* source : {&SystemInterfaces(), snapshot.get()}) {
    auto list = source->Interfaces();
    ASSERT_TRUE(list.has_value()) << list.error().message();
    const auto lo = std::find_if(list->begin(), list->end(),
                                 [](const NetInterface& i) { return i.name == "lo"; });
    ASSERT_NE(lo, list->end());
    EXPECT_TRUE(lo->hardware_address.empty());
    auto addresses = source->Addresses(*lo);
    ASSERT_TRUE(addresses.has_value()) << addresses.error().message();
    const InterfaceAddress want = Address("127.0.0.1", 8);
    // Searches all addresses, since a loopback interface often carries ::1 as well.
    EXPECT_TRUE(std::any_of(addresses->begin(), addresses->end(), [&](const InterfaceAddress& a) {
      return a.ip.String() == want.ip.String() && a.prefix_length == 8;
    }));
  }
}

// EVP_DecodeBlock returns three bytes for every four characters and counts padding as zero bytes,
// so those are cut off afterwards. "QQ==" decodes to three bytes, loses two and leaves "A". Input
// it rejects gives an empty string, which then fails the caller's comparison or parse.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  // "==" has to be tried first, because such a text also ends with "=" and would lose one byte
  // instead of two.
  if (text.ends_with("==")) {
    out.resize(out.size() - 2);
  } else if (text.ends_with("=")) {
    out.resize(out.size() - 1);
  }
  return out;
}

std::string EncodeBase64(const std::string& data) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A whole host in a temporary tree: files, tools and interfaces.
class PayloadTest : public NetworkTest {
 protected:
  // The inputs differ on purpose from what is expected: the name holds characters that need
  // escaping, files end in newlines that must go, and the product UUID is upper case but reported
  // in lower case.
  void SetUp() override {
    root_.Write("hostname", "web<1>\n");
    root_.Write("proc/sys/kernel/osrelease", "4.4.0-87-generic\n");
    root_.Write("sys/class/dmi/id/product_uuid", "4C4C4544-0042\n");
    root_.Write("etc/debian_version", "stretch/sid\n");
    root_.Write("etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=16.04\n");
    env_.Set("HOST_PROC", root_ / "proc");
    env_.Set("HOST_SYS", root_ / "sys");
    env_.Set("HOST_ETC", root_ / "etc");
    // "none" is never created under root_, so these programs cannot run and the release has to
    // come from etc/lsb-release.
    sources_.host_paths = HostPaths{.hostname = root_ / "hostname",
                                    .lsb_release = root_ / "none",
                                    .raspi_config = root_ / "none",
                                    .sysctl = root_ / "none"};
    // Only a pointer is stored. interfaces_ belongs to the base fixture and therefore outlives
    // sources_.
    sources_.interfaces = &interfaces_;
    RouteVia("192.168.1.1", "eth0");
  }

  TempDir root_;
  ScopedEnv env_;
  RegistrationSources sources_;
};

// The bytes the server receives for the host above: its keys in the server's
// spelling and order, the description as JSON text inside the record, every
// text HTML-safe, "id" 0, an empty "tempProbeKey" and the zero "createDate".
// A change here is a change on the wire.
TEST_F(PayloadTest, HeaderCarriesExactlyTheseBytes) {
  const std::string payload =
      R"({"id":0,"description":"{)"
      R"(\"host\":{\"name\":\"web\\u003c1\\u003e\",\"os\":\"linux\",\"paltform\":\"ubuntu\",)"
      R"(\"platformFamily\":\"debian\",\"platformVersion\":\"16.04\",)"
      R"(\"kernelVersion\":\"4.4.0-87-generic\",\"hostID\":\"4c4c4544-0042\"},)"
      R"(\"network\":{\"name\":\"eth0\",\"address\":\"192.168.1.10/24|fe80::5054:ff:fe12:3456/64\",)"
      R"(\"gateway\":\"192.168.1.1\",\"macAddress\":\"52:54:00:ab:cd:01\"}}",)"
      R"("tempProbeKey":"","createDate":"0001-01-01T00:00:00Z","apiKey":"key\u003c\u0026\u003e"})";
  const auto header = getRegistHeader("key<&>", sources_);
  ASSERT_TRUE(header.has_value()) << header.error().message();
  // The decoded text is compared first because a mismatch there is readable; the second comparison
  // pins the encoding itself.
  EXPECT_EQ(DecodeBase64(*header), payload);
  // Standard alphabet, padded, on one line.
  EXPECT_EQ(*header, EncodeBase64(payload));
}

TEST_F(PayloadTest, EmptyApiKeyStillBuilds) {
  const auto header = getRegistHeader("", sources_);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(json::parse(DecodeBase64(*header)).as_object().at("apiKey").as_string(), "");
}

TEST_F(PayloadTest, NetworkErrorsComeBackUnchanged) {
  RouteVia("192.168.1.1", "wlan9");
  EXPECT_EQ(getRegistHeader("", sources_).error().message(), "Interface of gateway is not exist");
  // The route still names wlan9, yet this error is the one returned: the interfaces are listed
  // before the name is looked up.
  const commons::Error list_error("interfaces unavailable");
  interfaces_.list_error = list_error;
  EXPECT_TRUE(getDescription(sources_).error().Is(list_error));
}

TEST_F(PayloadTest, HostProgramsRunSideBySide) {
  // lsb_release, sysctl and the route tool each answer only once all three
  // have started: one after another, each would give up waiting.
  std::filesystem::remove(root_ / "etc/lsb-release");
  // Without these two files the release has to come from lsb_release and the host ID from sysctl,
  // which brings both programs into play.
  std::filesystem::remove(root_ / "sys/class/dmi/id/product_uuid");
  const std::string marks = root_.Mkdir("started");
  // Builds a script that leaves its own mark and then polls for all three, 100 times with 0.02 s
  // between, so about two seconds before it exits with 1. sleep is called by full path because
  // PATH holds only the tools folder.
  const auto tool = [&](const std::string& name, const std::string& answer) {
    return "echo > " + marks + "/" + name +
           "\n"
           "i=0\n"
           "while [ $i -lt 100 ]; do\n"
           "  if [ -e " +
           marks + "/lsb ] && [ -e " + marks + "/sysctl ] && [ -e " + marks +
           "/route ]; then\n"
           "    " +
           answer +
           "\n"
           "    exit 0\n"
           "  fi\n"
           "  /bin/sleep 0.02; i=$((i+1))\n"
           "done\n"
           "exit 1";
  };
  sources_.host_paths.lsb_release = root_.Script(
      "bin/lsb_release", tool("lsb", "printf 'Distributor ID:Ubuntu\\nRelease:18.04\\n'"));
  sources_.host_paths.sysctl = root_.Script("bin/sysctl", tool("sysctl", "echo ABC-123"));
  tools_.Script("route", tool("route", "echo '0.0.0.0 192.168.1.1 0.0.0.0 UG 0 0 0 eth0'"));
  const auto description = getDescription(sources_);
  ASSERT_TRUE(description.has_value()) << description.error().message();
  EXPECT_EQ(description->Host.Platform, "ubuntu");
  EXPECT_EQ(description->Host.PlatformVersion, "18.04");
  EXPECT_EQ(description->Host.HostID, "abc-123");
  EXPECT_EQ(description->Network.Gateway, "192.168.1.1");
}

TEST(RealHostTest, PayloadOrADocumentedError) {
  const auto header = getRegistHeader("");
  // Both outcomes pass, since the result depends on the machine's routing; only an error outside
  // the listed ones fails the test.
  if (!header) {
    // A machine without a usable default route or routing tools.
    EXPECT_THAT(header.error().message(),
                ::testing::AnyOf(
                    "no gateway found", "Interface of gateway is not exist",
                    ::testing::StartsWith("exec: \"ip\""), ::testing::StartsWith("exit status"),
                    ::testing::StartsWith("signal: "), ::testing::StartsWith("fork/exec ")));
    return;
  }
  const json::object probe = json::parse(DecodeBase64(*header)).as_object();
  // The description is a string holding JSON, so it takes a second parse.
  const json::object description = json::parse(probe.at("description").as_string()).as_object();
  EXPECT_EQ(description.at("host").at("os").as_string(), "linux");
  const std::string name(description.at("network").at("name").as_string());
  // if_nametoindex returns 0 when the system knows no interface of that name.
  EXPECT_NE(::if_nametoindex(name.c_str()), 0u) << name;
  EXPECT_TRUE(
      IP::Parse(std::string(description.at("network").at("gateway").as_string())).has_value());
}

}  // namespace
}  // namespace auth
