// The substitute central server: admission, probe and metrics endpoints over
// WebSocket (plain or TLS), the operator's decisions, and the knobs that let an
// agent's tests provoke the awkward cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace central_sim {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<double> accept_after;  // seconds
  std::optional<double> deny_after;
  std::optional<double> close_probe_after;
  bool no_key_header = false;
  std::vector<std::string> accept_params;
  bool accept_without_id = false;
  bool hold_handshake = false;
  unsigned flood_unknown = 0;
  std::optional<std::string> state_file;
  // Accepts a pending registration as soon as its agent comes back with its
  // key (after a restart of either side, say).
  bool accept_known = false;
  // Completes at most this many handshakes a second and answers the rest
  // "503 Service Unavailable" with "Retry-After: retry_after".
  std::optional<unsigned> handshake_rate;
  unsigned retry_after = 1;  // whole seconds
  // Waits this long before it answers each handshake.
  std::optional<double> handshake_delay;  // seconds
  // Every line starts with the time of the system's monotonic clock.
  bool timestamps = false;
};

// Serves until SIGINT, SIGTERM or the command "quit", then prints its counts;
// returns the exit status.
int Run(const Options& options);

}  // namespace central_sim
