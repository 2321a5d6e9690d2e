// The admission handler's record, shared by its Serve (auth.cpp) and its
// notification handlers (on_notify.cpp).
#pragma once

#include <condition_variable>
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
#include "shared/config/util.h"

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
  commons::Status SaveNoAuthConfig(const shared::config::SaveSteps& steps = {});
  // A registration's key is on its way to disk from the handshake until its
  // save has renamed it into place or failed (SettleKey); an acceptance's
  // probe.json waits for that before its own rename (AwaitKey, at most
  // kKeyWait), so that no kill leaves an identifier without its key.
  void SettleKey();
  void AwaitKey();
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
  // Whether a registration's key is not renamed into place yet; taken alone,
  // or after state_mutex_.
  std::mutex key_mutex_;
  std::condition_variable key_cv_;
  bool key_pending_ = false;  // guarded by key_mutex_
  // The host and network description for a registration that New saw
  // coming, read while New saves the state and Serve starts; New starts it,
  // Serve takes it.
  commons::Task<commons::Result<central::api::module::NoAuthProbeDescription>> description_;
};

}  // namespace auth
