// The dial runs on a thread of its own so that a server that never answers
// costs a bounded wait.
#include "probectl/dial.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "central/client/reach.h"

namespace probectl {

void Dial(const std::string& url, std::chrono::milliseconds limit, Findings& findings) {
  auto address = central::client::ResolveServerUrl(url);
  if (!address) {
    findings.Error("dial", std::nullopt, address.error().message());
    return;
  }
  struct Outcome {
    std::mutex mu;
    std::condition_variable done;
    std::optional<commons::Result<central::client::Reached>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, target = *address] {
    auto result = central::client::Reach(target);
    std::lock_guard lock(outcome->mu);
    outcome->result.emplace(std::move(result));
    outcome->done.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mu);
  if (!outcome->done.wait_for(lock, limit, [&] { return outcome->result.has_value(); })) {
    findings.Error(
        "dial", std::nullopt,
        fmt::format("{}:{}: no answer within {} ms", address->host, address->port, limit.count()));
    return;
  }
  const auto& result = *outcome->result;
  if (!result) {
    findings.Error("dial", std::nullopt, result.error().message());
    return;
  }
  findings.Note("dial", fmt::format("TCP connected to {}", result->peer));
  if (!address->tls) return;
  if (!result->certificate) {
    findings.Error("dial", std::nullopt, "tls: the server presented no certificate");
    return;
  }
  const auto& cert = *result->certificate;
  findings.Note("dial",
                fmt::format("TLS verified for {}: subject \"{}\", issuer \"{}\", expires {}",
                            address->host, cert.subject, cert.issuer, cert.not_after));
}

}  // namespace probectl
