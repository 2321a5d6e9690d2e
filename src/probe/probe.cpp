// The probe connections of an accepted probe: the probe and metrics links,
// opened with the stored identifier and held open until a stop request.
#include "probe/probe.h"

#include <fmt/format.h>

#include <string_view>

#include "central/client/client.h"
#include "commons/serve_control.h"
#include "config/describe_records.h"
#include "shared/config/config.h"
#include "shared/logging/logger.h"
#include "util/url/url.h"

namespace probe {
namespace {

// Named like its namespace on purpose: handler records carry their unit's
// name in the system's own terms (probe here, authHandlers in auth).
class probe : public Probe {
 public:
  probe(config::AgentPaths paths, Settings settings, commons::RoundHooks hooks)
      : paths_(std::move(paths)), settings_(std::move(settings)), hooks_(std::move(hooks)) {}
  // The clients' readers report to control_: they end before it goes.
  ~probe() override {
    metricsClient.reset();
    probeClient.reset();
  }

  commons::Status init() {
    // Each endpoint is read once, here; a URL that is no ws or wss address
    // keeps its error for Serve, which never dials it.
    auto probe_url = util::url::JoinUrl(settings_.central_url, "/probe");
    if (!probe_url) return commons::Fail(probe_url.error());
    probeEntryURL = central::client::EndpointOf(*probe_url);
    auto metrics_url = util::url::JoinUrl(settings_.central_url, "/metrics");
    if (!metrics_url) return commons::Fail(metrics_url.error());
    metricsEntryURL = central::client::EndpointOf(*metrics_url);
    // This round's acceptance, whose probe.json could not be written: what
    // the file holds, if anything, is older.
    if (hooks_.held) {
      if (auto id = hooks_.held->Id()) {
        probeConfig.ID = std::move(*id);
        return {};
      }
    }
    if (!shared::config::Exists(paths_.probeConfigPath)) {
      return commons::Fail(
          fmt::format("Probe: Config file[{}] is not exist", paths_.probeConfigPath));
    }
    auto loader = shared::config::New();
    if (auto st = loader->Load(probeConfig, {paths_.probeConfigPath}); !st) {
      return commons::Fail(fmt::format("Probe: Loading of Probe config file[{}] failed error[{}]",
                                       paths_.probeConfigPath, st.error().message()));
    }
    return {};
  }

  commons::Status Serve() override {
    control_.BeginServe();
    auto connected = connectToCentral();
    if (!connected) {
      control_.EndServe();
      return connected;
    }
    // Stop requests, and a lost connection when the hooks ask for it.
    const auto taken = control_.Wait();
    control_.EndServe();
    if (taken.kind == commons::ServeControl::Taken::kFailure) return commons::Fail(*taken.error);
    return commons::Fail("Shutting down");
  }

  commons::Status Shutdown(const commons::Context& ctx) override {
    return control_.RequestStop(ctx);
  }

 private:
  commons::Status connectToCentral() {
    if (!probeConfig.ID) {
      // Without an identifier the server cannot tell which probe this is.
      return commons::Fail(fmt::format("Probe: Probe config file[{}] holds no probe identifier",
                                       paths_.probeConfigPath));
    }
    // Both connections, one set of options.
    const central::client::DialOptions options{.header = {{"Nimbrel-Probe-Key", {*probeConfig.ID}}},
                                               .liveness = settings_.liveness};

    // An address that is no ws or wss URL never works: its error is final.
    if (!probeEntryURL) return commons::Fail(probeEntryURL.error());
    if (!metricsEntryURL) return commons::Fail(metricsEntryURL.error());

    probeClient = central::client::NewClient();
    ReportLoss(*probeClient, "Probe");
    auto probe_response = probeClient->Dial(*probeEntryURL, options);
    if (!probe_response) return commons::Fail(commons::Transient(probe_response.error()));
    shared::logging::Log().Debug(
        fmt::format("Probe: Connect Probe HTTP Status[{}]", probe_response->status));
    probeClient->OnNotify([](const std::string&, const std::vector<std::string>&) {});

    metricsClient = central::client::NewClient();
    ReportLoss(*metricsClient, "Metrics");
    auto metrics_response = metricsClient->Dial(*metricsEntryURL, options);
    if (!metrics_response) return commons::Fail(commons::Transient(metrics_response.error()));
    shared::logging::Log().Debug(
        fmt::format("Probe: Connect Metrics HTTP Status[{}]", metrics_response->status));
    if (hooks_.opened) hooks_.opened();
    hooks_.Report(commons::RoundStep::kConnected);
    return {};
  }

  // Hands the end of `client`'s reader to Serve, when the hooks ask for it.
  void ReportLoss(central::client::Client& client, std::string_view which) {
    if (!hooks_.end_on_loss) return;
    client.OnEnd([this, which](const commons::Error& err) {
      control_.OfferFailure(commons::Transient(
          fmt::format("Probe: {} connection lost error[{}]", which, err.message())));
    });
  }

  const config::AgentPaths paths_;
  const Settings settings_;
  config::ProbeConfig probeConfig;
  commons::Result<central::client::Endpoint> probeEntryURL;
  commons::Result<central::client::Endpoint> metricsEntryURL;
  std::shared_ptr<central::client::Client> probeClient;
  std::shared_ptr<central::client::Client> metricsClient;
  const commons::RoundHooks hooks_;
  commons::ServeControl control_;  // stop requests from Shutdown to Serve
};

}  // namespace

commons::Result<std::shared_ptr<Probe>> New(const config::AgentPaths& paths, Settings settings,
                                            commons::RoundHooks hooks) {
  auto handler = std::make_shared<probe>(paths, std::move(settings), std::move(hooks));
  if (auto st = handler->init(); !st) return commons::Fail(st.error());
  return handler;
}

}  // namespace probe
