// The admission handler's record, shared by its Serve (auth.cpp) and its
// notification handlers (on_notify.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "central/api/module/module.h"
#include "central/client/client.h"
#include "commons/cond_var.h"
#include "commons/mutex.h"
#include "commons/serve_control.h"
#include "commons/task.h"
#include "commons/thread_annotations.h"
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
  // ws or wss address keeps its error, which Serve returns where it would
  // dial.
  commons::Result<central::client::Endpoint> entryURL;
  config::NoAuthProbeConfig noAuthConfig GUARDED_BY(state_mutex_);
  config::ProbeConfig probeConfig;  // only the client's reader task touches it

 private:
  // They dial, which may take long: never with the state mutex held.
  commons::Status serveRegistration() EXCLUDES(state_mutex_);
  commons::Status serveConnect(const std::string& temp_key) EXCLUDES(state_mutex_);
  void onNotify(const std::string& method, const std::vector<std::string>& params);
  void onNoAuthProbeAccept(const std::vector<std::string>& params);
  // Offers the denial once the state mutex is released.
  void onNoAuthProbeDeny(const std::vector<std::string>& params) EXCLUDES(state_mutex_);
  // Saves the admission state. A key held for a later round that this save
  // stored is held no longer.
  commons::Status SaveNoAuthConfig(const shared::config::SaveSteps& steps = {})
      REQUIRES(state_mutex_);
  // A registration's key is on its way to disk from the handshake until its
  // save has renamed it into place or failed (SettleKey); an acceptance's
  // probe.json waits for that before its own rename (AwaitKey, at most
  // kKeyWait), so that no kill leaves an identifier without its key.
  void SettleKey() EXCLUDES(key_mutex_);
  void AwaitKey() EXCLUDES(key_mutex_);
  // Takes the key the hooks hold, when the loaded state has none and no
  // deny date.
  void AdoptHeldKey() REQUIRES(state_mutex_);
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
  commons::Mutex state_mutex_;
  // noAuthConfig's key came from the hooks' held state and is not stored
  // yet.
  bool key_unsaved_ GUARDED_BY(state_mutex_) = false;
  // Whether a registration's key is not renamed into place yet; taken alone,
  // or after state_mutex_.
  commons::Mutex key_mutex_ ACQUIRED_AFTER(state_mutex_);
  commons::CondVar key_cv_;
  bool key_pending_ GUARDED_BY(key_mutex_) = false;
  // The host and network description for a registration that New saw
  // coming, read while New saves the state and Serve starts; New starts it,
  // Serve takes it.
  commons::Task<commons::Result<central::api::module::NoAuthProbeDescription>> description_;
};

}  // namespace auth
