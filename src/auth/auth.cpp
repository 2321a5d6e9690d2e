/*
 * Carries the probe through admission at the central server. init, which New runs before handing
 * the handler out, prepares the endpoint and loads or creates the stored state that Serve relies
 * on. Serve refuses a stored denial, otherwise dials with the temporary key or a registration
 * payload, then blocks until control_ yields an outcome. The state in noAuthConfig is shared under
 * stateMutex_, and Shutdown ends the wait through control_.
 */
#include "auth/auth.h"

#include <fmt/format.h>

#include "auth/auth_handlers.h"
#include "auth/registration.h"
#include "shared/config/config.h"
#include "shared/logging/logger.h"
#include "util/url/url.h"

namespace auth {
namespace {

constexpr int kBufferSize = 4096;

// Ends a Serve on every way out.
class ServeScope {
 public:
  explicit ServeScope(commons::ServeControl& control) : control_(control) { control_.BeginServe(); }
  ~ServeScope() { control_.EndServe(); }

 private:
  commons::ServeControl& control_;
};

// With no deny date and no key (or an empty one) Serve registers.
bool Registers(const config::NoAuthProbeConfig& state) {
  // A denied state is left out even without a key: Serve fails on it before dialling, so reading
  // the host would be wasted. No date with the key "" gives true; no date with the key "abc" gives
  // false.
  return !state.DenyDate && (!state.TempKey || state.TempKey->empty());
}

}  // namespace

authHandlers::authHandlers(std::string dir) : configDir(std::move(dir)) {}

commons::Result<std::shared_ptr<AuthHandler>> New(const std::string& configDir) {
  auto handler = std::make_shared<authHandlers>(configDir);
  if (auto st = handler->init(); !st) return commons::Fail(st.error());
  return handler;
}

// The URL is joined first, so one that fails leaves no new file behind.
commons::Status authHandlers::init() {
  auto joined = util::url::Join(config::Config.Central.URL, "/auth");
  if (!joined) return commons::Fail(joined.error());
  entryURL = *joined;
  noAuthConfigPath = shared::config::JoinPath(configDir, "noauthprobe.json");
  probeConfigPath = shared::config::JoinPath(configDir, "probe.json");

  std::lock_guard lock(stateMutex_);
  if (shared::config::Exists(noAuthConfigPath)) {
    auto loader = shared::config::New();
    if (auto st = loader->Load(noAuthConfig, {noAuthConfigPath}); !st) {
      return commons::Fail(fmt::format("Auth: Loading of NoAuth config file[{}] failed error[{}]",
                                       noAuthConfigPath, st.error().message()));
    }
    // The task runs ahead of Serve, and serveRegistration collects its result. With a stored key
    // or a denial it is not started and description_ stays unset.
    if (Registers(noAuthConfig)) description_ = commons::Task([] { return getDescription(); });
    return {};
  }
  // The empty state registers: the host is read while the state is saved.
  description_ = commons::Task([] { return getDescription(); });
  if (auto st = saveNoAuthConfig(); !st) {
    return commons::Fail(fmt::format("Auth: Saving of NoAuth config file[{}] failed error[{}]",
                                     noAuthConfigPath, st.error().message()));
  }
  return {};
}

// Takes no lock itself: init and serveRegistration call it with stateMutex_ already held.
commons::Status authHandlers::saveNoAuthConfig() {
  return shared::config::Save(noAuthConfig, noAuthConfigPath, true);
}

commons::Status authHandlers::Serve() {
  ServeScope scope(control_);
  std::optional<std::string> tempKey;
  {
    // The lock covers only the check and the copy of the key. It must be released before dialling,
    // because serveRegistration takes the same mutex on this thread.
    std::lock_guard lock(stateMutex_);
    if (noAuthConfig.DenyDate) {
      return commons::Fail(
          fmt::format("Cannot start because this probe have been denied from Nimbrel[{}]",
                      commons::FormatPlain(*noAuthConfig.DenyDate)));
    }
    tempKey = noAuthConfig.TempKey;
  }

  c = central::client::NewClient();
  // Before dialling, so that no notification of the connection is missed.
  c->OnNotify([this](const std::string& method, const std::vector<std::string>& params) {
    onNotify(method, params);
  });

  // Success here means only that the connection is open and, after a registration, that the key is
  // saved. The verdict comes later, through control_.
  const auto connected =
      tempKey && !tempKey->empty() ? serveConnect(*tempKey) : serveRegistration();
  if (!connected) return connected;

  const auto taken = control_.Wait();
  switch (taken.kind) {
    case commons::ServeControl::Taken::kStop:
      return commons::Fail("Shutting down");
    case commons::ServeControl::Taken::kSuccess:
      return {};
    case commons::ServeControl::Taken::kFailure:
      return commons::Fail(*taken.error);
  }
  return {};
}

commons::Status authHandlers::serveRegistration() {
  // Get waits for the task if the host is still being read; without a task the payload is built by
  // the overload that takes no description.
  auto payload = description_.valid() ? getRegistHeader(description_.Get()) : getRegistHeader();
  if (!payload) return commons::Fail(payload.error());
  const central::client::Header header = {{"Nimbrel-NoAuth-Regist", {*payload}}};
  auto response = c->Dial(entryURL, header, kBufferSize, kBufferSize);
  if (!response) return commons::Fail(response.error());

  // Locked only after Dial has returned, so the state is not held during the network exchange.
  std::lock_guard lock(stateMutex_);
  // Stored even when the server sent none: an empty key registers again.
  noAuthConfig.TempKey = response->Get("Nimbrel-Set-NoAuth-ID");
  // Saved before Serve starts to wait, so that a restart during the wait reconnects with this key
  // instead of registering again. A failed save ends Serve.
  return saveNoAuthConfig();
}

// Changes nothing in the stored state: when the dial fails, the key stays in the document and the
// next start tries it again.
commons::Status authHandlers::serveConnect(const std::string& tempKey) {
  const central::client::Header header = {{"Nimbrel-NoAuth-ID", {tempKey}}};
  auto response = c->Dial(entryURL, header, kBufferSize, kBufferSize);
  if (!response) return commons::Fail(response.error());
  shared::logging::Log().Debug(fmt::format("Auth: Connect HTTP Status[{}]", response->Status));
  return {};
}

// Wakes a waiting Serve, which then returns the error "Shutting down" rather than success.
commons::Status authHandlers::Shutdown(const commons::Context& ctx) {
  return control_.RequestStop(ctx);
}

}  // namespace auth
