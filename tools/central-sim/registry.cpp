// The substitute server's memory of keys, decisions and identifiers, written
// through to its state file so that a restart forgets nothing.
#include "registry.h"

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace central_sim {
namespace json = boost::json;

namespace {

// Holds registrations in memory by key and mirrors them in a JSON state file. Register, Accept and
// Deny change the map first and then have Save write all of it; a failed Save is returned to the
// caller while the change in memory stands. Load replaces the map with the file's contents, so it
// belongs before the first change. With no state path both Load and Save succeed without touching
// a file.
std::string RandomHex(size_t bytes) {
  static std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    // Each byte gives two digits, high half first, so a request for 16 bytes returns 32
    // characters.
    const unsigned b = device() & 0xff;
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Save writes these names and Load reads them back through DecisionFromName, so the two functions
// must change together, and a renamed value makes existing state files fail to load.
const char* DecisionName(Decision d) {
  switch (d) {
    case Decision::kAccepted:
      return "accepted";
    case Decision::kDenied:
      return "denied";
    case Decision::kPending:
      break;
  }
  return "pending";
}

std::optional<Decision> DecisionFromName(std::string_view name) {
  if (name == "pending") return Decision::kPending;
  if (name == "accepted") return Decision::kAccepted;
  if (name == "denied") return Decision::kDenied;
  return std::nullopt;
}

}  // namespace

std::string RandomKey() { return RandomHex(16); }

std::string RandomProbeID() {
  std::string hex = RandomHex(16);
  // Shapes the digits as a version 4 UUID: digit 12 is the version, and digit 16 must be 8, 9, a
  // or b. The low two bits of the random digit choose among those, so "e" (14) gives index 2, "a".
  hex[12] = '4';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Registry::Registry(std::optional<std::string> state_path) : state_path_(std::move(state_path)) {}

commons::Status Registry::Load() {
  // Cleared before anything can fail; an error at a later item leaves the entries read up to then.
  entries_.clear();
  if (!state_path_) return {};
  std::ifstream in(*state_path_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that does not exist yet is a normal first start with an empty registry; one that
    // exists but cannot be opened is an error.
    if (!std::filesystem::exists(*state_path_, ec)) return {};
    return commons::Fail("cannot read state file " + *state_path_);
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(text.str(), ec);
  const auto bad = [&](const std::string& why) {
    return commons::Fail("state file " + *state_path_ + ": " + why);
  };
  if (ec) return bad(ec.message());
  const json::object* top = doc.if_object();
  const json::value* list = top ? top->if_contains("registrations") : nullptr;
  if (list == nullptr || !list->is_array()) return bad("no \"registrations\" list");
  for (const json::value& item : list->get_array()) {
    const json::object* o = item.if_object();
    if (o == nullptr) return bad("a registration is not an object");
    Entry e;
    const auto text_of = [&](std::string_view key, std::string* out) {
      const json::value* v = o->if_contains(key);
      if (v == nullptr || !v->is_string()) return false;
      *out = std::string(v->get_string());
      return true;
    };
    std::string decision;
    // Only the key must be non-empty. An empty probeId has to pass, because Save writes one for
    // each registration that has not been accepted yet.
    if (!text_of("key", &e.key) || e.key.empty() || !text_of("decision", &decision) ||
        !text_of("summary", &e.summary) || !text_of("probeId", &e.probe_id)) {
      return bad("a registration lacks key, decision, summary or probeId");
    }
    auto d = DecisionFromName(decision);
    if (!d) return bad("unknown decision \"" + decision + "\"");
    e.decision = *d;
    // The key is copied into the map before the move empties `e`. If a key occurs twice in the
    // file, the later item replaces the earlier.
    entries_[e.key] = std::move(e);
  }
  return {};
}

commons::Status Registry::Save() const {
  if (!state_path_) return {};
  json::array list;
  for (const auto& [key, e] : entries_) {
    list.push_back(json::object{{"key", e.key},
                                {"decision", DecisionName(e.decision)},
                                {"summary", e.summary},
                                {"probeId", e.probe_id}});
  }
  const std::string text = json::serialize(json::object{{"registrations", std::move(list)}}) + "\n";
  // Written beside the file and renamed over it, so a crash never leaves half a state.
  const std::string temp = *state_path_ + ".tmp";
  {
    // The inner block closes the stream before the rename, and the flush brings buffered write
    // errors out in time for the check.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return commons::Fail("cannot write state file " + temp);
  }
  if (std::rename(temp.c_str(), state_path_->c_str()) != 0) {
    return commons::Fail("cannot replace state file " + *state_path_);
  }
  return {};
}

commons::Result<std::string> Registry::Register(const std::string& summary) {
  std::string key;
  // Draws again on a clash, so an existing registration is never overwritten.
  do key = RandomKey();
  while (entries_.contains(key));
  entries_[key] = Entry{key, summary, Decision::kPending, ""};
  if (auto s = Save(); !s) return commons::Fail(s.error());
  return key;
}

// The pointer leads into the map itself, so it must not be kept across a Load, which clears the
// entries.
const Entry* Registry::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

commons::Result<std::string> Registry::Accept(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return commons::Fail("unknown key " + key);
  Entry& e = it->second;
  e.decision = Decision::kAccepted;
  // An identifier is made once and then kept, so accepting again, even after a denial, returns the
  // same one.
  if (e.probe_id.empty()) e.probe_id = RandomProbeID();
  if (auto s = Save(); !s) return commons::Fail(s.error());
  return e.probe_id;
}

commons::Status Registry::Deny(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return commons::Fail("unknown key " + key);
  // The probe identifier stays in the entry; IsAcceptedProbe turns it away by the decision.
  it->second.decision = Decision::kDenied;
  return Save();
}

bool Registry::IsAcceptedProbe(const std::string& probe_id) const {
  // Load allows an accepted entry with an empty probeId, which an empty argument would otherwise
  // match.
  if (probe_id.empty()) return false;
  for (const auto& [key, e] : entries_) {
    if (e.probe_id == probe_id) return e.decision == Decision::kAccepted;
  }
  return false;
}

std::vector<const Entry*> Registry::Pending() const {
  std::vector<const Entry*> out;
  for (const auto& [key, e] : entries_) {
    if (e.decision == Decision::kPending) out.push_back(&e);
  }
  return out;
}

}  // namespace central_sim
