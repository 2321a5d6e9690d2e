// Records of the central server's admission service and their JSON form:
// compact, keys in field order, every field written, strings HTML-safe.
#pragma once

#include <cstdint>
#include <string>

#include "commons/time.h"

namespace central::api::module {

struct NoAuthProbeDescriptionHost {
  std::string Name;             // "name"
  std::string OS;               // "os"
  std::string Platform;         // "paltform" (the server's spelling)
  std::string PlatformFamily;   // "platformFamily"
  std::string PlatformVersion;  // "platformVersion"
  std::string KernelVersion;    // "kernelVersion"
  std::string HostID;           // "hostID"
};

struct NoAuthProbeDescriptionNetwork {
  std::string Name;        // "name"
  std::string Address;     // "address": "addr/prefix" joined with "|"
  std::string Gateway;     // "gateway"
  std::string MacAddress;  // "macAddress"
};

struct NoAuthProbeDescription {
  NoAuthProbeDescriptionHost Host;        // "host"
  NoAuthProbeDescriptionNetwork Network;  // "network"
};

struct NoAuthProbe {
  uint64_t ID = 0;                                   // "id"
  std::string Description;                           // "description": a JSON text
  std::string TempProbeKey;                          // "tempProbeKey"
  commons::Time CreateDate = commons::Time::Zero();  // "createDate"
  std::string APIKey;                                // "apiKey"
};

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
