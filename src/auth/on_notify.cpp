// The admission handler's notification handlers, run on its client's reader
// thread: an acceptance stores the probe identifier, a denial the deny date, and
// each hands its outcome to Serve.
#include <fmt/format.h>

#include "auth/auth_handlers.h"
#include "config/describe_records.h"
#include "shared/config/config.h"
#include "shared/logging/logger.h"

namespace auth {

namespace logging = shared::logging;

void authHandlers::onNotify(const std::string& method, const std::vector<std::string>& params) {
  // Exact names: the denial writes "Noauth", the acceptance "NoAuth".
  if (method == "NoAuthProbeService.acceptNoAuthProbe") {
    onNoAuthProbeAccept(params);
  } else if (method == "NoAuthProbeService.denyNoauthProbe") {
    onNoAuthProbeDeny(params);
  }
}

void authHandlers::onNoAuthProbeAccept(const std::vector<std::string>& params) {
  if (params.empty()) {
    // Without an identifier there is nothing to store; keep waiting.
    logging::Log().Error("Auth: Acceptance without a probe identifier ignored");
    return;
  }
  if (shared::config::Exists(paths_.probeConfigPath)) {
    if (auto st = shared::config::Load(probeConfig, {paths_.probeConfigPath}); !st) {
      logging::Log().Error(fmt::format("Auth: Loading of Probe config file[{}] failed error[{}]",
                                       paths_.probeConfigPath, st.error().message()));
    }
  }
  probeConfig.ID = params[0];
  // Renamed into place after the registration's key, however the two saves
  // meet: its contents are written and synced meanwhile.
  const shared::config::SaveSteps after_key{.before_rename = [this] { AwaitKey(); }};
  if (auto st = shared::config::Save(probeConfig, paths_.probeConfigPath, true, after_key); !st) {
    logging::Log().Error(fmt::format("Auth: Saving of Probe config file[{}] failed error[{}]",
                                     paths_.probeConfigPath, st.error().message()));
    // An agent that reconnects hands the identifier to this round's probe
    // connections itself.
    if (hooks_.held) hooks_.held->HoldId(params[0]);
  } else if (hooks_.held) {
    hooks_.held->IdStored();
  }
  hooks_.Report(commons::RoundStep::kAccepted, params[0]);
  control_.OfferSuccess();
}

void authHandlers::onNoAuthProbeDeny(const std::vector<std::string>&) {
  std::string date;
  {
    commons::MutexLock lock(state_mutex_);
    noAuthConfig.DenyDate = commons::Time::Now();
    if (auto st = SaveNoAuthConfig(); !st) {
      logging::Log().Error(fmt::format("Auth: Saving of NoAuth config file[{}] failed error[{}]",
                                       paths_.noAuthConfigPath, st.error().message()));
    }
    date = commons::FormatPlain(*noAuthConfig.DenyDate);
  }
  hooks_.Report(commons::RoundStep::kDenied, date);
  control_.OfferFailure(commons::Error("This probe have been denied from Nimbrel"));
}

}  // namespace auth
