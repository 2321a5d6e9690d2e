// The admission handler's record and New: its creation steps and its Serve,
// a registration with a fresh payload or a reconnection with the stored
// temporary key, then the wait for the operator's verdict.
#include "auth/auth_handlers.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "auth/refused_key.h"
#include "auth/registration.h"
#include "commons/atomic_file.h"
#include "config/config.h"
#include "config/describe_records.h"
#include "shared/config/config.h"
#include "shared/logging/logger.h"
#include "util/url/url.h"

namespace auth {
namespace {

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

// The empty state is saved without a sync, so a crash before its data
// reached the disk may leave the file with no bytes at all: that is the
// empty state not yet made, never a document that held anything. True for
// a regular file with at least one byte.
bool HoldsDocument(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

authHandlers::authHandlers(config::AgentPaths paths, Settings settings, commons::RoundHooks hooks)
    : paths_(std::move(paths)), settings_(std::move(settings)), hooks_(std::move(hooks)) {}

commons::Result<std::shared_ptr<AuthHandler>> New(const config::AgentPaths& paths,
                                                  Settings settings, commons::RoundHooks hooks) {
  auto handler = std::make_shared<authHandlers>(paths, std::move(settings), std::move(hooks));
  if (auto st = handler->init(); !st) return commons::Fail(st.error());
  return handler;
}

commons::Status authHandlers::init() {
  // A save that was killed leaves its temporary file, which holds the key or
  // the identifier, beside the document.
  for (const std::string_view name : {config::kNoAuthProbeFileName, config::kProbeFileName}) {
    commons::RemoveLeftovers(paths_.configDir, name);
  }
  auto joined = util::url::JoinUrl(settings_.central_url, "/auth");
  if (!joined) return commons::Fail(joined.error());
  entryURL = central::client::EndpointOf(*joined);

  commons::MutexLock lock(state_mutex_);
  if (HoldsDocument(paths_.noAuthConfigPath)) {
    auto loader = shared::config::New();
    if (auto st = loader->Load(noAuthConfig, {paths_.noAuthConfigPath}); !st) {
      return commons::Fail(fmt::format("Auth: Loading of NoAuth config file[{}] failed error[{}]",
                                       paths_.noAuthConfigPath, st.error().message()));
    }
    AdoptHeldKey();
    if (Registers(noAuthConfig)) StartDescription();
    return {};
  }
  AdoptHeldKey();
  // The empty state registers: the host is read while the state is saved.
  if (Registers(noAuthConfig)) StartDescription();
  if (auto st = SaveNoAuthConfig(); !st) {
    commons::Error error(fmt::format("Auth: Saving of NoAuth config file[{}] failed error[{}]",
                                     paths_.noAuthConfigPath, st.error().message()));
    return commons::Fail(hooks_.held ? commons::Transient(error) : error);
  }
  return {};
}

void authHandlers::AdoptHeldKey() {
  if (!hooks_.held || noAuthConfig.DenyDate) return;
  if (noAuthConfig.TempKey && !noAuthConfig.TempKey->empty()) return;
  if (auto held = hooks_.held->Key()) {
    noAuthConfig.TempKey = std::move(*held);
    key_unsaved_ = true;
  }
}

void authHandlers::StartDescription() {
  // Begun on this thread, so that lsb_release, the slowest source, starts
  // now and not once a new thread has got going.
  auto host = std::make_shared<HostReading>(HostReading::Begin());
  description_ = commons::Task([host] { return getDescription(std::move(*host)); });
}

commons::Status authHandlers::SaveNoAuthConfig(const shared::config::SaveSteps& steps) {
  auto saved = shared::config::Save(noAuthConfig, paths_.noAuthConfigPath, true, steps);
  if (saved) {
    key_unsaved_ = false;
    if (hooks_.held && noAuthConfig.TempKey) hooks_.held->KeyStored(*noAuthConfig.TempKey);
  }
  return saved;
}

commons::Status authHandlers::Serve() {
  ServeScope scope(control_);
  std::optional<std::string> temp_key, deny_date;
  {
    commons::MutexLock lock(state_mutex_);
    if (noAuthConfig.DenyDate) {
      deny_date = commons::FormatPlain(*noAuthConfig.DenyDate);
    }
    temp_key = noAuthConfig.TempKey;
    // A key that an earlier round could not store is stored before it is
    // used: an acceptance is acted on only once its key is on disk.
    if (key_unsaved_) {
      if (auto st = SaveNoAuthConfig(); !st) return commons::Fail(commons::Transient(st.error()));
    }
  }
  if (deny_date) {
    hooks_.Report(commons::RoundStep::kDenied, *deny_date);
    return commons::Fail(fmt::format(
        "Cannot start because this probe have been denied from Nimbrel[{}]", *deny_date));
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

  const bool with_key = temp_key && !temp_key->empty();
  if (with_key) {
    hooks_.Report(commons::RoundStep::kConnecting, *temp_key);
  } else {
    hooks_.Report(commons::RoundStep::kRegistering);
  }
  auto connected = with_key ? serveConnect(*temp_key) : serveRegistration();
  if (!connected) return connected;
  if (hooks_.opened) hooks_.opened();
  if (hooks_.step) {
    std::string key;
    {
      commons::MutexLock lock(state_mutex_);
      key = noAuthConfig.TempKey.value_or("");
    }
    hooks_.Report(commons::RoundStep::kWaiting, key);
  }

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
  auto payload = description_.valid() ? getRegistHeader(settings_.api_key, description_.Get())
                                      : getRegistHeader(settings_.api_key);
  if (!payload) return commons::Fail(commons::Transient(payload.error()));
  // An address that is no ws or wss URL never works: its error is final.
  if (!entryURL) return commons::Fail(entryURL.error());
  // An acceptance the server sends at once is read while the key is saved;
  // its probe.json is renamed only after the key is (AwaitKey), and Serve
  // acts on it only once this save, syncs included, is over.
  {
    commons::MutexLock lock(key_mutex_);
    key_pending_ = true;
  }
  auto response = c->Dial(*entryURL, {.header = {{"Nimbrel-NoAuth-Regist", {std::move(*payload)}}},
                                      .liveness = settings_.liveness});
  if (!response) {
    SettleKey();
    return commons::Fail(commons::Transient(response.error()));
  }

  commons::MutexLock lock(state_mutex_);
  // Stored even when the server sent none: an empty key registers again.
  noAuthConfig.TempKey = response->Get("Nimbrel-Set-NoAuth-ID");
  auto saved = SaveNoAuthConfig({.renamed = [this] { SettleKey(); }});
  SettleKey();
  // The connection stays open either way; a key that is held is stored by
  // a later round.
  if (!saved && hooks_.held) {
    hooks_.held->HoldKey(*noAuthConfig.TempKey);
    return commons::Fail(commons::Transient(saved.error()));
  }
  return saved;
}

void authHandlers::SettleKey() {
  commons::MutexLock lock(key_mutex_);
  key_pending_ = false;
  key_cv_.NotifyAll();
}

void authHandlers::AwaitKey() {
  // Long enough for any disk that still works; a save stuck for longer
  // must not hold the reader for ever.
  constexpr auto kKeyWait = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kKeyWait;
  commons::MutexLock lock(key_mutex_);
  while (key_pending_) {
    if (!key_cv_.WaitUntil(key_mutex_, deadline)) return;
  }
}

commons::Status authHandlers::serveConnect(const std::string& temp_key) {
  if (!entryURL) return commons::Fail(entryURL.error());
  int answered = 0;  // the handshake's status, also when it was refused
  auto response =
      c->Dial(*entryURL, {.header = {{"Nimbrel-NoAuth-ID", {temp_key}}},
                          .liveness = settings_.liveness,
                          .answered = [&answered](const central::client::HandshakeResponse& r) {
                            answered = r.status_code;
                          }});
  if (!response) {
    // The key is tried again (at the back-off's pace, with reconnection on),
    // but the operator hears once why it will not do.
    if (RefusesTheKey(answered)) NoteRefusedKey(paths_, temp_key, answered);
    return commons::Fail(commons::Transient(response.error()));
  }
  ForgetRefusedKey(paths_);
  shared::logging::Log().Debug(fmt::format("Auth: Connect HTTP Status[{}]", response->status));
  return {};
}

commons::Status authHandlers::Shutdown(const commons::Context& ctx) {
  return control_.RequestStop(ctx);
}

}  // namespace auth
