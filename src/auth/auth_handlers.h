// The admission handler's record, shared by its Serve (auth.cpp) and its
// notification handlers (on_notify.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "central/api/module/module.h"
#include "central/client/client.h"
#include "commons/serve_control.h"
#include "commons/task.h"
#include "config/agent_paths.h"
#include "config/config.h"

namespace auth {

class authHandlers : public AuthHandler {
 public:
  authHandlers(config::AgentPaths paths, Settings settings, commons::RoundHooks hooks);
  // The client's reader runs the notification handlers on this record: it
  // must end before any other member goes.
  ~authHandlers() override { c.reset(); }

  commons::Status Serve() override;
  commons::Status Shutdown(const commons::Context& ctx) override;

  // Creation steps after the record is made (endpoint, the admission
  // state).
  commons::Status init();

  std::shared_ptr<central::client::Client> c;
  // The admission endpoint, read once from the joined URL; a URL that is no
  // ws or wss address keeps its error for the dial to return.
  commons::Result<central::client::Endpoint> entryURL;
  config::NoAuthProbeConfig noAuthConfig;  // guarded by state_mutex_
  config::ProbeConfig probeConfig;         // only the client's reader task touches it

 private:
  commons::Status serveRegistration();
  commons::Status serveConnect(const std::string& temp_key);
  void onNotify(const std::string& method, const std::vector<std::string>& params);
  void onNoAuthProbeAccept(const std::vector<std::string>& params);
  void onNoAuthProbeDeny(const std::vector<std::string>& params);
  // Saves the admission state; the caller holds state_mutex_. A key held
  // for a later round that this save stored is held no longer.
  commons::Status SaveNoAuthConfig();
  // Takes the key the hooks hold, when the loaded state has none and no
  // deny date; the caller holds state_mutex_.
  void AdoptHeldKey();
  // Starts reading description_ (in New, for a registration).
  void StartDescription();

  // The configuration directory and the documents' paths in it.
  const config::AgentPaths paths_;
  // The central server's URL and the domain's API key.
  const Settings settings_;
  // What Serve does for an agent that reconnects.
  const commons::RoundHooks hooks_;
  // Stop requests, acceptance and denial, handed to Serve.
  commons::ServeControl control_;
  // The admission state is changed and saved by Serve and by the reader task.
  std::mutex state_mutex_;
  // noAuthConfig's key came from the hooks' held state and is not stored
  // yet; guarded by state_mutex_.
  bool key_unsaved_ = false;
  // The host and network description for a registration that New saw
  // coming, read while New saves the state and Serve starts; New starts it,
  // Serve takes it.
  commons::Task<commons::Result<central::api::module::NoAuthProbeDescription>> description_;
};

}  // namespace auth
