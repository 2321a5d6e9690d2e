// The dial runs on a thread of its own so that a server that never answers
// costs a bounded wait; what it has reached so far says where it stopped.
#include "probectl/dial.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "central/client/client.h"
#include "central/client/reach.h"
#include "commons/thread.h"
#include "util/url/url.h"

namespace probectl {
namespace {

namespace client = central::client;

// What the dial thread found, step by step, handed to the waiting caller.
struct Progress {
  // Guards the fields below, which the dial thread writes and the waiting caller reads.
  std::mutex mu;
  std::condition_variable done_cv;
  // Set under mu together with the last results. It is the condition waited on, so a spurious
  // wakeup does not end the wait.
  bool done = false;
  std::optional<client::Reached> reached;  // TCP (and TLS) made
  // Can be set together with answer, when the server replied but the dial still failed.
  std::optional<commons::Error> error;     // the step that failed
  std::optional<client::HandshakeResponse> answer;
};

// A handshake without the agent's key or registration may be turned away
// with these: the server is there and speaks WebSocket.
bool WantsCredentials(int status) { return status == 400 || status == 401 || status == 403; }

// Runs on the dial thread. Both ways out go through finish, which stores the outcome, sets done
// and wakes the caller under one lock, so done is not seen without its results.
void Run(const std::shared_ptr<Progress>& p, const client::ServerAddress& address,
         const std::string& auth_url) {
  const auto finish = [&](auto&& change) {
    std::lock_guard lock(p->mu);
    change();
    p->done = true;
    p->done_cv.notify_all();
  };
  auto reached = client::Reach(address);
  if (!reached) return finish([&] { p->error = reached.error(); });
  {
    // Published before the handshake starts, so that a caller whose wait runs out can still report
    // the connection and tell that the handshake was what stalled.
    std::lock_guard lock(p->mu);
    p->reached = *reached;
  }
  auto c = client::NewClient();
  // Kept apart from p until finish, so that the answer and the dial's error become visible to the
  // caller in one step.
  std::optional<client::HandshakeResponse> answer;
  auto dialed = client::DialUrl(
      *c, auth_url, {.answered = [&answer](const client::HandshakeResponse& r) { answer = r; }});
  if (dialed) (void)c->Shutdown(commons::Context::Background());
  finish([&] {
    p->answer = answer;
    if (!dialed) p->error = dialed.error();
  });
}

}  // namespace

void Dial(const std::string& url, std::chrono::nanoseconds limit, Findings& findings) {
  auto address = client::ResolveServerUrl(url);
  auto auth_url = util::url::Join(url, "/auth");
  // Both are settled before a thread is started. If both fail, the address error is the one
  // reported.
  if (!address || !auth_url) {
    findings.Error("dial", std::nullopt,
                   !address ? address.error().message() : auth_url.error().message());
    return;
  }
  // Shared because the thread may outlive this call when the limit passes. For the same reason the
  // thread's function captures copies of the address and URL, not references to locals.
  auto progress = std::make_shared<Progress>();
  auto thread = commons::StartThread(
      "dial thread", [progress, target = *address, at = *auth_url] { Run(progress, target, at); },
      [progress](const commons::Error& e) {
        std::lock_guard lock(progress->mu);
        progress->error = e;
        progress->done = true;
        progress->done_cv.notify_all();
      });
  if (!thread) {
    findings.Error("dial", std::nullopt, thread.error().message());
    return;
  }
  // Joining instead would wait for a server that never answers and defeat the limit.
  thread->detach();

  // Held until the function returns, so the results cannot change while they are reported. A
  // thread that finishes late blocks on mu until then.
  std::unique_lock lock(progress->mu);
  // Yields the predicate's last value: false means the dial was still unfinished when the limit
  // passed.
  const bool ended = progress->done_cv.wait_for(lock, limit, [&] { return progress->done; });
  const auto limit_text =
      fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  // Reported before looking at ended, so a connection that was made shows up even if the handshake
  // then failed or timed out.
  if (progress->reached) {
    findings.Note("dial", fmt::format("TCP connected to {}", progress->reached->peer));
    if (address->tls) {
      if (!progress->reached->certificate) {
        findings.Error("dial", std::nullopt, "tls: the server presented no certificate");
        return;
      }
      const auto& cert = *progress->reached->certificate;
      findings.Note("dial",
                    fmt::format("TLS verified for {}: subject \"{}\", issuer \"{}\", expires {}",
                                address->host, cert.subject, cert.issuer, cert.not_after));
    }
  }
  if (!ended) {
    findings.Error(
        "dial", std::nullopt,
        progress->reached
            ? fmt::format("{}: no answer to the WebSocket handshake within {}", *auth_url,
                          limit_text)
            : fmt::format("{}:{}: no answer within {}", address->host, address->port, limit_text));
    return;
  }
  // Without an answer the handshake got no reply to judge, so the stored error is the finding.
  if (!progress->answer) {
    if (progress->error) findings.Error("dial", std::nullopt, progress->error->message());
    return;
  }
  const client::HandshakeResponse& answer = *progress->answer;
  // Status 101 accepts the upgrade, but the dial can still fail on the rest of the reply, so the
  // error decides between finding and note.
  if (answer.status_code == 101) {
    if (progress->error) {
      findings.Error("dial", std::nullopt,
                     fmt::format("{} answered \"{}\" with a handshake that does not hold: {}",
                                 *auth_url, answer.status, progress->error->message()));
    } else {
      findings.Note("dial", fmt::format("{} answered the WebSocket handshake with \"{}\"",
                                        *auth_url, answer.status));
    }
    return;
  }
  // The dial's own error is left out here, since a refusal for lack of credentials is an expected
  // outcome.
  if (WantsCredentials(answer.status_code)) {
    findings.Note("dial", fmt::format("{} answered the WebSocket handshake with \"{}\", as it may "
                                      "without the agent's key or registration, which check does "
                                      "not send",
                                      *auth_url, answer.status));
    return;
  }
  // With a Retry-After of 30, a 503 reads "(status 503, Retry-After: 30)"; without the header it
  // reads "(status 503)".
  const std::string retry = answer.Get("Retry-After");
  findings.Error("dial", std::nullopt,
                 fmt::format("{} refused the WebSocket handshake with \"{}\" (status {}{}); the "
                             "agent's dial fails the same way",
                             *auth_url, answer.status, answer.status_code,
                             retry.empty() ? "" : ", Retry-After: " + retry));
}

}  // namespace probectl
