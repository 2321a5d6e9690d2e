// The document keys of the records in config/config.h, the same in JSON,
// YAML and TOML: what the configuration loader needs to read or write them.
#pragma once

#include <vector>

#include "config/config.h"
#include "shared/config/describe.h"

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
struct shared::config::Describe<config::ReconnectConfig> {
  static std::vector<FieldInfo> Fields();
};
template <>
struct shared::config::Describe<config::KeepaliveConfig> {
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
template <>
struct shared::config::Describe<config::RejectedKeyConfig> {
  static std::vector<FieldInfo> Fields();
};
