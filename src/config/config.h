// The probe's configuration and admission-state records, and the
// process-wide Config filled from config.json at start. Their document keys
// are in config/describe_records.h, for the code that reads or writes them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "commons/time.h"

namespace config {

struct DomainConfig {
  std::string APIKey;  // "apiKey"
};

// Whether the agent connects again when its connections end or cannot be
// made, and the longest wait between two attempts (absent: 5 minutes).
struct ReconnectConfig {
  bool Enabled = false;                              // "enabled"
  std::optional<std::chrono::nanoseconds> MaxDelay;  // "maxDelay", Go notation: "5m"
};

// Whether the agent proves its connections alive (a ping after `Interval`
// without traffic, answered within `Timeout`) and bounds every handshake by
// `HandshakeTimeout`. Absent durations take 30s, 10s and 30s; each set one
// must be at least a second, on or off.
struct KeepaliveConfig {
  bool Enabled = false;                                      // "enabled"
  std::optional<std::chrono::nanoseconds> Interval;          // "interval", Go notation: "30s"
  std::optional<std::chrono::nanoseconds> Timeout;           // "timeout"
  std::optional<std::chrono::nanoseconds> HandshakeTimeout;  // "handshakeTimeout"
};

struct CentralConfig {
  std::string URL;                                 // "url"
  std::map<std::string, std::string> EntryPoints;  // "entryPoints"
  ReconnectConfig Reconnect;                       // "reconnect", left out while zero
  KeepaliveConfig Keepalive;                       // "keepalive", left out while zero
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

// rejected.json: the server refused the stored temporary key at a
// handshake (HTTP 401 or 403). The agent writes it then and removes it once
// a handshake with the key succeeds; probectl state reads it. It holds the
// key masked, enough to tell which key it speaks of.
struct RejectedKeyConfig {
  std::optional<std::string> Key;     // "key", as commons::MaskKey writes it: "****abcd"
  std::optional<int> Status;          // "status": the refusal's HTTP status
  std::optional<commons::Time> Date;  // "date": when the key was first refused
};

// Filled once at start, only read afterwards.
extern AllConfig Config;

}  // namespace config
