// The admission handler's record and New: its creation steps and its Serve,
// a registration with a fresh payload or a reconnection with the stored
// temporary key, then the wait for the operator's verdict.
#include "auth/auth_handlers.h"

#include <fmt/format.h>

#include "auth/registration.h"
#include "commons/atomic_file.h"
#include "commons/path.h"
#include "config/config.h"
#include "config/describe_records.h"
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
  return !state.DenyDate && (!state.TempKey || state.TempKey->empty());
}

}  // namespace

authHandlers::authHandlers(std::string config_dir, std::string api_key, commons::RoundHooks hooks)
    : configDir(std::move(config_dir)), api_key_(std::move(api_key)), hooks_(std::move(hooks)) {}

commons::Result<std::shared_ptr<AuthHandler>> New(const std::string& configDir,
                                                  commons::RoundHooks hooks) {
  return New(configDir, config::Config.Central.URL, config::Config.Domain.APIKey, std::move(hooks));
}

commons::Result<std::shared_ptr<AuthHandler>> New(const std::string& config_dir,
                                                  const std::string& central_url,
                                                  std::string api_key, commons::RoundHooks hooks) {
  auto handler = std::make_shared<authHandlers>(config_dir, std::move(api_key), std::move(hooks));
  if (auto st = handler->init(central_url); !st) return commons::Fail(st.error());
  return handler;
}

commons::Status authHandlers::init(const std::string& central_url) {
  // A save that was killed leaves its temporary file, which holds the key or
  // the identifier, beside the document.
  for (const char* name : {"noauthprobe.json", "probe.json"}) {
    commons::RemoveLeftovers(configDir, name);
  }
  auto joined = util::url::Join(central_url, "/auth");
  if (!joined) return commons::Fail(joined.error());
  entryURL = *joined;
  noAuthConfigPath = commons::JoinPath(configDir, "noauthprobe.json");
  probeConfigPath = commons::JoinPath(configDir, "probe.json");

  commons::MutexLock lock(state_mutex_);
  if (shared::config::Exists(noAuthConfigPath)) {
    auto loader = shared::config::New();
    if (auto st = loader->Load(noAuthConfig, {noAuthConfigPath}); !st) {
      return commons::Fail(fmt::format("Auth: Loading of NoAuth config file[{}] failed error[{}]",
                                       noAuthConfigPath, st.error().message()));
    }
    if (Registers(noAuthConfig)) StartDescription();
    return {};
  }
  // The empty state registers: the host is read while the state is saved.
  StartDescription();
  if (auto st = SaveNoAuthConfig(); !st) {
    return commons::Fail(fmt::format("Auth: Saving of NoAuth config file[{}] failed error[{}]",
                                     noAuthConfigPath, st.error().message()));
  }
  return {};
}

void authHandlers::StartDescription() {
  // Begun on this thread, so that lsb_release, the slowest source, starts
  // now and not once a new thread has got going.
  auto host = std::make_shared<HostReading>(HostReading::Begin());
  description_ = commons::Task([host] { return getDescription(std::move(*host)); });
}

commons::Status authHandlers::SaveNoAuthConfig() {
  return shared::config::Save(noAuthConfig, noAuthConfigPath, true);
}

commons::Status authHandlers::Serve() {
  ServeScope scope(control_);
  std::optional<std::string> temp_key;
  {
    commons::MutexLock lock(state_mutex_);
    if (noAuthConfig.DenyDate) {
      return commons::Fail(
          fmt::format("Cannot start because this probe have been denied from Nimbrel[{}]",
                      commons::FormatPlain(*noAuthConfig.DenyDate)));
    }
    temp_key = noAuthConfig.TempKey;
  }

  c = central::client::NewClient();
  // Before dialling, so that no notification of the connection is missed.
  c->OnNotify([this](const std::string& method, const std::vector<std::string>& params) {
    onNotify(method, params);
  });
  if (hooks_.end_on_loss) {
    // A verdict that arrived first is kept: Serve takes one outcome only.
    c->OnEnd([this](const commons::Error& err) {
      control_.OfferFailure(
          commons::Transient(fmt::format("Auth: Connection lost error[{}]", err.message())));
    });
  }

  auto connected = temp_key && !temp_key->empty() ? serveConnect(*temp_key) : serveRegistration();
  if (!connected) return connected;
  if (hooks_.opened) hooks_.opened();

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
  // A host without its network yet may have one at the next attempt.
  auto payload = description_.valid() ? getRegistHeader(api_key_, description_.Get())
                                      : getRegistHeader(api_key_);
  if (!payload) return commons::Fail(commons::Transient(payload.error()));
  const central::client::Header header = {{"Nimbrel-NoAuth-Regist", {*payload}}};
  auto response = c->Dial(entryURL, header, kBufferSize, kBufferSize);
  if (!response) return commons::Fail(commons::Transient(response.error()));

  commons::MutexLock lock(state_mutex_);
  // Stored even when the server sent none: an empty key registers again.
  noAuthConfig.TempKey = response->Get("Nimbrel-Set-NoAuth-ID");
  return SaveNoAuthConfig();
}

commons::Status authHandlers::serveConnect(const std::string& temp_key) {
  const central::client::Header header = {{"Nimbrel-NoAuth-ID", {temp_key}}};
  auto response = c->Dial(entryURL, header, kBufferSize, kBufferSize);
  if (!response) return commons::Fail(commons::Transient(response.error()));
  shared::logging::Log().Debug(fmt::format("Auth: Connect HTTP Status[{}]", response->status));
  return {};
}

commons::Status authHandlers::Shutdown(const commons::Context& ctx) {
  return control_.RequestStop(ctx);
}

}  // namespace auth
