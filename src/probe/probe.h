// The probe connections of an accepted probe: the probe connection and the
// metrics connection, both authenticated by the stored identifier, held
// open until the agent is told to stop.
#pragma once

#include <memory>
#include <string>

#include "commons/error.h"
#include "commons/handler.h"
#include "config/agent_paths.h"

namespace probe {

// Serve returns an error in every case ("Shutting down" after a stop).
class Probe : public commons::Handler {};

// What the probe connections are made with, from config.json through the
// entry point; the handler keeps its own copy. Settings of its dials (the
// keepalive, time limits) go here too, handed to both dials.
struct Settings {
  std::string central_url;  // the central server's URL; the endpoints add "/probe" and "/metrics"
};

// Makes the handler for the documents at `paths`; probe.json must exist and
// load. A central URL that does not parse fails here; one that parses but is
// no "ws://" or "wss://" address fails the dial in Serve. With `hooks` that
// end on a loss, Serve also ends when either connection ends after it
// opened; the errors of a connection that could not be made or was lost are
// Transient. An identifier the hooks hold (its probe.json could not be
// written) is used instead of probe.json.
commons::Result<std::shared_ptr<Probe>> New(const config::AgentPaths& paths, Settings settings,
                                            commons::RoundHooks hooks = {});

}  // namespace probe
