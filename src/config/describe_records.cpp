// The fields of the configuration and admission-state records, in declaration
// order, with their document keys.
#include "config/describe_records.h"

namespace shared::config {

using ::config::AllConfig;
using ::config::CentralConfig;
using ::config::DomainConfig;
using ::config::KeepaliveConfig;
using ::config::NoAuthProbeConfig;
using ::config::ProbeConfig;
using ::config::ReconnectConfig;
using ::config::RejectedKeyConfig;

// Each Fields() here builds a new list that ties a member, through its pointer, to its document
// key. A member added to a record in config.h needs an entry here as well. Neither of these two is
// marked OmitEmpty, unlike the optional members further down.
std::vector<FieldInfo> Describe<AllConfig>::Fields() {
  return {Field("Domain", &AllConfig::Domain, "domain"),
          Field("Central", &AllConfig::Central, "central")};
}

std::vector<FieldInfo> Describe<DomainConfig>::Fields() {
  return {Field("APIKey", &DomainConfig::APIKey, "apiKey")};
}

// The URL and the entry points carry no OmitEmpty, so they are not dropped for being empty.
std::vector<FieldInfo> Describe<CentralConfig>::Fields() {
  // "reconnect" and "keepalive" are left out while zero: a document without
  // them writes back as it was read.
  return {Field("URL", &CentralConfig::URL, "url"),
          Field("EntryPoints", &CentralConfig::EntryPoints, "entryPoints"),
          Field("Reconnect", &CentralConfig::Reconnect, "reconnect").OmitEmpty(),
          Field("Keepalive", &CentralConfig::Keepalive, "keepalive").OmitEmpty()};
}

// "enabled" has no OmitEmpty, so a record that sets only maxDelay still shows that reconnection is
// off. An absent maxDelay stays absent instead of being written as the default that
// ReconnectSettingsOf applies.
std::vector<FieldInfo> Describe<ReconnectConfig>::Fields() {
  return {Field("Enabled", &ReconnectConfig::Enabled, "enabled"),
          Field("MaxDelay", &ReconnectConfig::MaxDelay, "maxDelay").OmitEmpty()};
}

// As with reconnect, the switch is kept even when false, while unset durations are left out, so
// that an absent value remains distinct from a chosen one.
std::vector<FieldInfo> Describe<KeepaliveConfig>::Fields() {
  return {Field("Enabled", &KeepaliveConfig::Enabled, "enabled"),
          Field("Interval", &KeepaliveConfig::Interval, "interval").OmitEmpty(),
          Field("Timeout", &KeepaliveConfig::Timeout, "timeout").OmitEmpty(),
          Field("HandshakeTimeout", &KeepaliveConfig::HandshakeTimeout, "handshakeTimeout")
              .OmitEmpty()};
}

// The two fields are independent: either may be present without the other.
std::vector<FieldInfo> Describe<NoAuthProbeConfig>::Fields() {
  return {Field("TempKey", &NoAuthProbeConfig::TempKey, "tempKey").OmitEmpty(),
          Field("DenyDate", &NoAuthProbeConfig::DenyDate, "denyDate").OmitEmpty()};
}

std::vector<FieldInfo> Describe<ProbeConfig>::Fields() {
  return {Field("ID", &ProbeConfig::ID, "id").OmitEmpty()};
}

// All three members are optional, so a document that lacks some of them can be told from one that
// holds zero values.
std::vector<FieldInfo> Describe<RejectedKeyConfig>::Fields() {
  return {Field("Key", &RejectedKeyConfig::Key, "key").OmitEmpty(),
          Field("Status", &RejectedKeyConfig::Status, "status").OmitEmpty(),
          Field("Date", &RejectedKeyConfig::Date, "date").OmitEmpty()};
}

}  // namespace shared::config
