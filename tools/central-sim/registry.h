// What the server remembers: the temporary keys it handed out, the operator's
// decision on each, and the probe identifiers that acceptance issued. With a
// state file every change is written through, so a restarted server still
// knows the keys and identifiers of agents that come back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"

namespace central_sim {

enum class Decision { kPending, kAccepted, kDenied };

struct Entry {
  std::string key;
  std::string summary;
  Decision decision = Decision::kPending;
  std::string probe_id;  // set by the first acceptance and kept afterwards
};

class Registry {
 public:
  // Without a path the state lives in memory only.
  explicit Registry(std::optional<std::string> state_path);

  // Reads the state file; a missing file is an empty state.
  commons::Status Load();

  // Issues a fresh temporary key for a new registration.
  commons::Result<std::string> Register(const std::string& summary);
  const Entry* Find(const std::string& key) const;

  // Accepting an accepted key keeps its identifier. Accepting a denied key
  // admits it after all; denying an accepted one revokes its identifier.
  commons::Result<std::string> Accept(const std::string& key);
  commons::Status Deny(const std::string& key);

  // True for an identifier whose registration is currently accepted.
  bool IsAcceptedProbe(const std::string& probe_id) const;

  std::vector<const Entry*> Pending() const;

 private:
  commons::Status Save() const;

  std::optional<std::string> state_path_;
  std::map<std::string, Entry> entries_;
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string RandomKey();
// 122 random bits in the usual 8-4-4-4-12 form of a version 4 UUID.
std::string RandomProbeID();

}  // namespace central_sim
