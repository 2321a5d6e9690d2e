// Records of the central server's admission service, the table of their JSON
// keys, and their JSON form: compact, keys in the table's order, every field
// written, strings HTML-safe.
//
// The table is the one place that names the keys: the writer below, the
// substitute server's check of a registration and the tests all go by it.
// The server fixes the keys' spelling and order (the platform's key is
// "paltform"), so a row is never renamed or moved; a new field is a new row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "commons/time.h"

namespace central::api::module {

struct NoAuthProbeDescriptionHost {
  std::string Name;
  std::string OS;  // always "linux"
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string HostID;
};

struct NoAuthProbeDescriptionNetwork {
  std::string Name;
  std::string Address;  // "addr/prefix" joined with "|"
  std::string Gateway;
  std::string MacAddress;
};

struct NoAuthProbeDescription {
  NoAuthProbeDescriptionHost Host;
  NoAuthProbeDescriptionNetwork Network;
};

struct NoAuthProbe {
  uint64_t ID = 0;
  std::string Description;  // the NoAuthProbeDescription's JSON, as text
  std::string TempProbeKey;
  commons::Time CreateDate = commons::Time::Zero();
  std::string APIKey;
};

// One member of a record and the key it travels under.
template <class Record, class Value>
struct Key {
  std::string_view name;
  Value Record::*member;
};

// KeysOf<Record>::kAll: the record's keys, in the order the server reads
// them. Defined for the four records above only.
template <class Record>
struct KeysOf;

template <>
struct KeysOf<NoAuthProbeDescriptionHost> {
  using R = NoAuthProbeDescriptionHost;
  static constexpr auto kAll = std::tuple{
      Key<R, std::string>{"name", &R::Name},
      Key<R, std::string>{"os", &R::OS},
      Key<R, std::string>{"paltform", &R::Platform},
      Key<R, std::string>{"platformFamily", &R::PlatformFamily},
      Key<R, std::string>{"platformVersion", &R::PlatformVersion},
      Key<R, std::string>{"kernelVersion", &R::KernelVersion},
      Key<R, std::string>{"hostID", &R::HostID},
  };
};

template <>
struct KeysOf<NoAuthProbeDescriptionNetwork> {
  using R = NoAuthProbeDescriptionNetwork;
  static constexpr auto kAll = std::tuple{
      Key<R, std::string>{"name", &R::Name},
      Key<R, std::string>{"address", &R::Address},
      Key<R, std::string>{"gateway", &R::Gateway},
      Key<R, std::string>{"macAddress", &R::MacAddress},
  };
};

template <>
struct KeysOf<NoAuthProbeDescription> {
  using R = NoAuthProbeDescription;
  static constexpr auto kAll = std::tuple{
      Key<R, NoAuthProbeDescriptionHost>{"host", &R::Host},
      Key<R, NoAuthProbeDescriptionNetwork>{"network", &R::Network},
  };
};

template <>
struct KeysOf<NoAuthProbe> {
  using R = NoAuthProbe;
  static constexpr auto kAll = std::tuple{
      Key<R, uint64_t>{"id", &R::ID},
      Key<R, std::string>{"description", &R::Description},
      Key<R, std::string>{"tempProbeKey", &R::TempProbeKey},
      Key<R, commons::Time>{"createDate", &R::CreateDate},
      Key<R, std::string>{"apiKey", &R::APIKey},
  };
};

// Whether `Record` is one of the records the table describes.
template <class Record>
concept Described = requires {
  KeysOf<Record>::kAll;
};

// Calls `visit` with each of the record's keys in order.
template <Described Record, class Visit>
constexpr void ForEachKey(Visit&& visit) {
  std::apply([&](const auto&... key) { (visit(key), ...); }, KeysOf<Record>::kAll);
}

// Append the record's JSON object to `out`.
void AppendJSON(std::string& out, const NoAuthProbeDescriptionHost& host);
void AppendJSON(std::string& out, const NoAuthProbeDescriptionNetwork& network);
void AppendJSON(std::string& out, const NoAuthProbeDescription& description);
void AppendJSON(std::string& out, const NoAuthProbe& probe);

template <class Record>
std::string ToJSON(const Record& record) {
  std::string out;
  AppendJSON(out, record);
  return out;
}

}  // namespace central::api::module
