// The probe connections of an accepted probe: the probe connection and the
// metrics connection, both authenticated by the stored identifier, held
// open until the agent is told to stop.
#pragma once

#include <memory>
#include <string>

#include "central/client/websocket/dial_options.h"
#include "commons/error.h"
#include "commons/handler.h"
#include "config/agent_paths.h"

namespace probe {

// Serve returns an error in every case ("Shutting down" after a stop).
class Probe : public commons::Handler {};

// What the probe connections are made with, from config.json through the
// entry point; the handler keeps its own copy.
struct Settings {
  std::string central_url;  // the central server's URL; the endpoints add "/probe" and "/metrics"
  // The keepalive and the handshake time limit, handed to both dials;
  // empty, none.
  central::client::websocket::Liveness liveness;
};

// Makes the handler for the documents at `paths`; probe.json must exist and
// load. A central URL that does not parse fails here; one that parses but is
// no "ws://" or "wss://" address fails Serve where it would dial, with an
// error that is not Transient. With `hooks` that end on a loss, Serve also
// ends when either connection ends after it opened; the errors of a
// connection that could not be made or was lost are Transient. An identifier
// the hooks hold (its probe.json could not be written) is used instead of
// probe.json. Serve reports the open connections to `hooks`.
commons::Result<std::shared_ptr<Probe>> New(const config::AgentPaths& paths, Settings settings,
                                            commons::RoundHooks hooks = {});

}  // namespace probe
