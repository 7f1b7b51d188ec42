#include "worker/session_loop.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "log/messages.h"
#include "protocol/encode.h"

namespace orvane::worker {
namespace {

namespace messages = log::messages;

std::minstd_rand::result_type random_seed() {
  return static_cast<std::minstd_rand::result_type>(std::random_device{}());
}

}  // namespace

SessionLoop::SessionLoop(webtransport::Session& session, WorkerInputs& worker)
    : session_(session), worker_(worker), random_(random_seed()) {}

asio::awaitable<SessionOutcome> SessionLoop::run() {
  if (auto failed = send_registration()) co_return *failed;
  start_timers();
  dispatcher_.emplace(worker_.inbound, worker_.cells);
  for (;;) {
    if (worker_.cells.shutdown_signal->load()) {
      log::info(messages::kShutdownRequestedDuringConnection);
      co_return SessionOutcome::Stop;
    }
    const EventSource source = co_await next_event();
    if (auto outcome = handle(source)) co_return *outcome;
  }
}

// Sent once; the relay's answer is not awaited, forwarding starts at once.
SessionLoop::Verdict SessionLoop::send_registration() {
  auto sent = session_.send_datagram(protocol::encode_register(worker_.mac));
  if (sent) return std::nullopt;
  log::error(messages::kFailedToSendRegistration, sent.error().text());
  return SessionOutcome::RegistrationFailed;
}

// Both first ticks are due at once, so the first heartbeat follows the registration
// without waiting a period.
void SessionLoop::start_timers() {
  const auto now = std::chrono::steady_clock::now();
  heartbeat_timer_.emplace(now, kHeartbeatPeriod);
  drain_timer_.emplace(now, kDrainPeriod);
}

// Examines the sources from a random one onwards and takes the first that is ready;
// with none ready, sleeps until the earlier tick or until the session has something.
asio::awaitable<EventSource> SessionLoop::next_event() {
  for (;;) {
    if (!received_) received_ = session_.try_receive_datagram();
    const auto now = std::chrono::steady_clock::now();
    const auto ready =
        ready_sources(drain_timer_->due(now), heartbeat_timer_->due(now), received_.has_value());
    if (auto source = pick_ready_source(ready, random_start_(random_))) co_return *source;
    co_await session_.wait_readable(
        std::min(drain_timer_->next_tick(), heartbeat_timer_->next_tick()));
  }
}

SessionLoop::Verdict SessionLoop::handle(EventSource source) {
  switch (source) {
    case EventSource::Drain:
      drain_timer_->take_tick();
      return drain_outbound_queue();
    case EventSource::Heartbeat:
      heartbeat_timer_->take_tick();
      return send_heartbeat();
    case EventSource::Receive:
      return take_received();
  }
  return std::nullopt;
}

// Everything queued leaves now, oldest first. A datagram that cannot be sent is
// dropped and ends the session; those behind it wait for the next session.
SessionLoop::Verdict SessionLoop::drain_outbound_queue() {
  for (;;) {
    // What the component has no room for waits in the queue for a later tick.
    if (!session_.can_send_datagram()) return std::nullopt;
    auto take = worker_.outbound.try_take();
    switch (take.state) {
      case client::TakeState::Empty:
        return std::nullopt;
      case client::TakeState::Closed:
        // A process that calls shutdown() and exits drops the object at once; that
        // ends the worker as asked, not by surprise.
        if (worker_.cells.shutdown_signal->load()) {
          log::info(messages::kShutdownRequestedDuringConnection);
        } else {
          log::warn(messages::kTxChannelDisconnected);
        }
        return SessionOutcome::Stop;
      case client::TakeState::Item:
        if (auto sent = session_.send_datagram(*take.item); !sent) {
          log::error(messages::kFailedToSendDatagram, sent.error().text());
          return SessionOutcome::Lost;
        }
        break;
    }
  }
}

SessionLoop::Verdict SessionLoop::send_heartbeat() {
  auto sent = session_.send_datagram(protocol::encode_heartbeat());
  if (!sent) {
    log::warn(messages::kFailedToSendHeartbeat, sent.error().text());
    return SessionOutcome::Lost;
  }
  log::trace(messages::kHeartbeatSent);
  return std::nullopt;
}

SessionLoop::Verdict SessionLoop::take_received() {
  auto received = std::exchange(received_, std::nullopt);
  if (!received->ok()) {
    // The relay may close first when both ends are being stopped; what was asked for
    // is the stop, not a reconnection.
    if (worker_.cells.shutdown_signal->load()) {
      log::info(messages::kShutdownRequestedDuringConnection);
      return SessionOutcome::Stop;
    }
    log::warn(messages::kConnectionLost, received->error().text());
    return SessionOutcome::Lost;
  }
  dispatcher_->dispatch(received->value());
  return std::nullopt;
}

}  // namespace orvane::worker
