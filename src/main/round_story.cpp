// The round's states told once each: as info lines and as the service
// manager's status.
#include "main/round_story.h"

#include <ratio>
#include <utility>

#include "commons/duration.h"
#include "commons/json_writer.h"
#include "commons/key_mask.h"
#include "shared/logging/logger.h"

namespace main_unit {
namespace {

using commons::RoundStep;

std::string KeyText(std::string_view key) {
  return key.empty() ? "no key" : "key " + commons::MaskKey(key);
}

// To a tenth of a second, as an operator reads an outage.
std::string Outage(std::chrono::nanoseconds d) {
  return commons::FormatDuration(std::chrono::round<std::chrono::duration<int64_t, std::deci>>(d));
}

}  // namespace

RoundStory::RoundStory(Outputs outputs, Clock clock)
    : outputs_(outputs), clock_(std::move(clock)) {}

void RoundStory::Line(const std::string& text) {
  if (outputs_.info_lines) shared::logging::Log().Info(text);
}

void RoundStory::Status(std::string_view text) {
  if (outputs_.notifier == nullptr) return;
  // Text from the server or an error must not break the message into lines
  // of its own.
  std::string message = "STATUS=";
  commons::json::AppendControlsEscaped(message, text);
  outputs_.notifier->Send(message);
}

void RoundStory::Step(RoundStep step, std::string_view detail) {
  commons::MutexLock lock(mutex_);
  if (state_ == State::kStopping) return;
  const bool verdict = step == RoundStep::kAccepted || step == RoundStep::kDenied;
  if (verdict && (state_ == State::kRegistering || state_ == State::kConnecting)) {
    // The reader may read the verdict while Serve still stores the key: it
    // is told after the wait it ends.
    early_verdict_.emplace(step, std::string(detail));
    return;
  }
  Tell(step, detail);
  if (step == RoundStep::kWaiting && early_verdict_) {
    const auto [held, held_detail] = *std::exchange(early_verdict_, std::nullopt);
    Tell(held, held_detail);
  }
}

void RoundStory::Tell(RoundStep step, std::string_view detail) {
  switch (step) {
    case RoundStep::kRegistering:
      state_ = State::kRegistering;
      early_verdict_.reset();
      Status("registering");
      return;
    case RoundStep::kConnecting:
      state_ = State::kConnecting;
      early_verdict_.reset();
      Status("connecting (" + KeyText(detail) + ")");
      return;
    case RoundStep::kWaiting: {
      const std::string waiting = "waiting for acceptance (" + KeyText(detail) + ")";
      Line(state_ == State::kRegistering ? "Probe: registered, " + waiting : "Probe: " + waiting);
      state_ = State::kWaiting;
      Status(waiting);
      return;
    }
    case RoundStep::kAccepted:
      // Only the wait of this round ends with it, not an earlier one's
      // connection.
      if (state_ != State::kWaiting) return;
      state_ = State::kAccepted;
      // The identifier is the probe's credential on its connections: shown
      // as the key is.
      Line("Probe: accepted as " + commons::MaskKey(detail));
      Status("accepted as " + commons::MaskKey(detail));
      return;
    case RoundStep::kDenied:
      // A denial once accepted changes this run in nothing; the next start
      // refuses.
      if (state_ == State::kAccepted || state_ == State::kConnected) return;
      state_ = State::kDenied;
      Status("denied on " + std::string(detail));
      return;
    case RoundStep::kConnected:
      if (was_connected_ && failing_since_) {
        Line("Probe: connected again after " + Outage(clock_() - *failing_since_) + " (attempt " +
             std::to_string(attempts_) + ")");
      } else {
        Line("Probe: connected (probe, metrics)");
      }
      state_ = State::kConnected;
      was_connected_ = true;
      failing_since_.reset();
      attempts_ = 0;
      Status("connected (probe, metrics)");
      return;
  }
}

void RoundStory::Started() {
  commons::MutexLock lock(mutex_);
  if (state_ == State::kStopping || outputs_.notifier == nullptr) return;
  outputs_.notifier->Send("READY=1");
}

void RoundStory::Retrying(std::chrono::nanoseconds delay, const commons::Error& why) {
  commons::MutexLock lock(mutex_);
  if (state_ == State::kStopping) return;
  if (!failing_since_) {
    failing_since_ = clock_();
    attempts_ = 0;
  }
  ++attempts_;
  state_ = State::kRetrying;
  early_verdict_.reset();
  Status("reconnecting in " + commons::FormatDuration(delay) + ": " + why.message());
}

void RoundStory::Idle(const commons::Error& why) {
  commons::MutexLock lock(mutex_);
  // A denial has said why already.
  if (state_ == State::kStopping || state_ == State::kDenied) return;
  state_ = State::kIdle;
  early_verdict_.reset();
  Status("idle: " + why.message());
}

void RoundStory::Stopping() {
  commons::MutexLock lock(mutex_);
  if (state_ == State::kStopping) return;
  state_ = State::kStopping;
  if (outputs_.notifier != nullptr) outputs_.notifier->Send("STOPPING=1");
}

}  // namespace main_unit
