// The host's interfaces and their addresses from getifaddrs, behind
// InterfaceSource so that tests can describe any network.
#include "auth/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace auth {
namespace {

using shared::util::net::gateway::IP;

// The nodes from getifaddrs are freed together through the head, so no pointer into the list may
// outlive its IfaddrsList.
struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

// On success the caller owns the list. On failure errno is turned into text at once, before
// another call can change it.
commons::Result<IfaddrsList> ReadList() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return commons::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  return IfaddrsList(list);
}

// IPv4 addresses carry their label ("eth0:1") as name; the interface is the
// part before the colon, which interface names never contain.
std::string_view InterfaceOf(const char* name) {
  std::string_view n(name);
  // Without a colon, find gives npos and substr keeps the whole name. The result points into the
  // caller's string, so it lives no longer than the list entry.
  return n.substr(0, n.find(':'));
}

int PrefixLength(const sockaddr* mask, int family) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

// The list has an entry for each address, so one interface may come up several times. Entries are
// merged by name, in the order of first appearance.
std::vector<NetInterface> InterfacesIn(const ifaddrs* list) {
  std::vector<NetInterface> interfaces;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const std::string_view name = InterfaceOf(a->ifa_name);
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetInterface& i) { return i.name == name; });
    if (it == interfaces.end()) {
      interfaces.push_back(NetInterface{std::string(name), {}});
      // push_back may move the elements, which leaves the old iterator invalid.
      it = interfaces.end() - 1;
    }
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_halen may be larger than the 8 bytes sll_addr holds: a length of 20 is cut to 8, so
      // the copy stays inside the array.
      const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
      const bool all_zero =
          std::all_of(link->sll_addr, link->sll_addr + length, [](uint8_t b) { return b == 0; });
      // Loopback reports six zero bytes: that is no hardware address.
      if (!all_zero) it->hardware_address.assign(link->sll_addr, link->sll_addr + length);
    }
  }
  return interfaces;
}

// An interface that is not in the list gives an empty result, not an error.
std::vector<InterfaceAddress> AddressesIn(const ifaddrs* list, const NetInterface& interface) {
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The name is tested for null before InterfaceOf builds a view from it, which needs a real
    // string.
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr ||
        InterfaceOf(a->ifa_name) != interface.name)
      continue;
    const int family = a->ifa_addr->sa_family;
    InterfaceAddress address;
    if (family == AF_INET) {
      address.ip.family = IP::Family::kV4;
      // The bytes stay in network order; an IPv4 address fills just the first four.
      std::memcpy(address.ip.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (family == AF_INET6) {
      address.ip.family = IP::Family::kV6;
      std::memcpy(address.ip.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    } else {
      // Link-level entries of the same interface end here.
      continue;
    }
    address.prefix_length = PrefixLength(a->ifa_netmask, family);
    addresses.push_back(address);
  }
  return addresses;
}

// Asks the system again for each question.
class GetifaddrsSource final : public InterfaceSource {
 public:
  commons::Result<std::vector<NetInterface>> Interfaces() override {
    auto list = ReadList();
    if (!list) return commons::Fail(list.error());
    return InterfacesIn(list->get());
  }
  // The list is read anew, so an interface that went away since Interfaces() yields no addresses.
  commons::Result<std::vector<InterfaceAddress>> Addresses(const NetInterface& interface) override {
    auto list = ReadList();
    if (!list) return commons::Fail(list.error());
    return AddressesIn(list->get(), interface);
  }
};

// Answers both questions from one reading.
class SnapshotSource final : public InterfaceSource {
 public:
  // A failed reading is kept too, and both questions then answer with its error.
  explicit SnapshotSource(commons::Result<IfaddrsList> list) : list_(std::move(list)) {}
  commons::Result<std::vector<NetInterface>> Interfaces() override {
    if (!list_) return commons::Fail(list_.error());
    return InterfacesIn(list_->get());
  }
  commons::Result<std::vector<InterfaceAddress>> Addresses(const NetInterface& interface) override {
    if (!list_) return commons::Fail(list_.error());
    return AddressesIn(list_->get(), interface);
  }

 private:
  commons::Result<IfaddrsList> list_;
};

}  // namespace

InterfaceSource& SystemInterfaces() {
  static GetifaddrsSource source;
  return source;
}

std::unique_ptr<InterfaceSource> ReadSystemInterfaces() {
  // The system is read here, not at the first question.
  return std::make_unique<SnapshotSource>(ReadList());
}

}  // namespace auth
