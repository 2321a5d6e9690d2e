// The probe's configuration and admission-state records, and the
// process-wide Config filled from config.json at start.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "commons/time.h"
#include "shared/config/describe.h"

namespace config {

struct DomainConfig {
  std::string APIKey;  // "apiKey"
};

struct CentralConfig {
  std::string URL;                                 // "url"
  std::map<std::string, std::string> EntryPoints;  // "entryPoints"
};

struct AllConfig {
  DomainConfig Domain;    // "domain"
  CentralConfig Central;  // "central"
};

// noauthprobe.json: absent fields are left out when written.
struct NoAuthProbeConfig {
  std::optional<std::string> TempKey;     // "tempKey"
  std::optional<commons::Time> DenyDate;  // "denyDate"
};

// probe.json.
struct ProbeConfig {
  std::optional<std::string> ID;  // "id"
};

// Filled once at start, only read afterwards.
extern AllConfig Config;

}  // namespace config

// The document keys above, the same in JSON, YAML and TOML.
template <>
struct shared::config::Describe<config::AllConfig> {
  static std::vector<FieldInfo> Fields();
};
template <>
struct shared::config::Describe<config::DomainConfig> {
  static std::vector<FieldInfo> Fields();
};
template <>
struct shared::config::Describe<config::CentralConfig> {
  static std::vector<FieldInfo> Fields();
};
template <>
struct shared::config::Describe<config::NoAuthProbeConfig> {
  static std::vector<FieldInfo> Fields();
};
template <>
struct shared::config::Describe<config::ProbeConfig> {
  static std::vector<FieldInfo> Fields();
};
