// The admission handler: registers the probe at the central server (or
// reconnects with its stored temporary key) and waits for an operator's
// acceptance or denial.
#pragma once

#include <memory>
#include <string>

#include "central/client/websocket/dial_options.h"
#include "commons/error.h"
#include "commons/handler.h"
#include "config/agent_paths.h"

namespace auth {

// Serve returns success once the probe was accepted in this run.
class AuthHandler : public commons::Handler {};

// What the admission handler is made with, from config.json through the
// entry point; the handler keeps its own copy.
struct Settings {
  std::string central_url;  // the central server's URL; the admission endpoint is it plus "/auth"
  std::string api_key;      // the domain's API key, sent with a registration
  // The keepalive and the handshake time limit, handed to every dial it
  // makes; empty, none.
  central::client::websocket::Liveness liveness;
};

// Makes the handler for the documents at `paths`, creating noauthprobe.json
// as the empty admission state when it is missing. First it removes the
// temporary files that killed saves of noauthprobe.json and probe.json left
// in the configuration directory. A central URL that does not parse fails
// here; one that parses but is no "ws://" or "wss://" address fails Serve
// where it would dial, with an error that is not Transient: no attempt can
// ever succeed. With `hooks` that end on a loss, Serve also ends when the
// admission connection ends before the verdict; the errors of a connection
// that could not be made or was lost are Transient. With hooks that hold
// state, a document that cannot be written is Transient too: a temporary key
// it could not store is held, used by the next handler instead of
// registering and stored before that one dials, and an acceptance's
// identifier whose probe.json could not be written is held for the round's
// probe connections. Serve reports each state it reaches to `hooks`.
commons::Result<std::shared_ptr<AuthHandler>> New(const config::AgentPaths& paths,
                                                  Settings settings,
                                                  commons::RoundHooks hooks = {});

}  // namespace auth
