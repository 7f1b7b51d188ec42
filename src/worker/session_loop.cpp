#include "worker/session_loop.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <asio/this_coro.hpp>

#include "log/log.h"
#include "log/messages.h"
#include "protocol/datagram.h"
#include "protocol/encode.h"
#include "worker/failure_code.h"
#include "worker/loop_wakeups.h"

namespace orvane::worker {
namespace {

namespace messages = log::messages;

// The seed only varies which ready source goes first. std::random_device costs tens of
// microseconds on a virtual machine (it probes the processor with CPUID, which traps), on the
// way from the session's opening to its Register; getrandom costs one system call.
std::minstd_rand::result_type random_seed() {
  std::uint32_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return static_cast<std::minstd_rand::result_type>(seed);
}

}  // namespace

SessionLoop::SessionLoop(SessionLink& session, WorkerInputs& worker, Clock& clock)
    : session_(session),
      worker_(worker),
      clock_(clock),
      alarm_(clock.make_alarm()),
      random_(random_seed()),
      dispatcher_(worker.inbound, worker.cells) {}

// Drops the session made in its last moments count too.
asio::awaitable<SessionOutcome> SessionLoop::run() {
  const SessionOutcome outcome = co_await run_session();
  note_drops();
  co_return outcome;
}

asio::awaitable<SessionOutcome> SessionLoop::run_session() {
  LoopWakeups wakeups(co_await asio::this_coro::executor, alarm_, session_, worker_);
  if (auto failed = register_and_greet()) co_return *failed;
  for (;;) {
    if (worker_.cells.shutdown_signal->requested()) {
      log::info(messages::kShutdownRequestedDuringConnection);
      co_return SessionOutcome::Stop;
    }
    if (const auto source = pick_ready_source(ready_now(), random_start_(random_))) {
      if (auto outcome = handle(*source)) co_return *outcome;
      continue;
    }
    // Nothing to do: sleep until something wakes the loop or the next deadline.
    note_session_figures();
    wakeups.arm();
    if (!worker_.cells.shutdown_signal->requested() && ready_now().none()) {
      co_await alarm_->sleep_until(next_deadline());
    }
    wakeups.disarm();
  }
}

// The Register leaves first and the first heartbeat right behind it; forwarding
// starts at once, without waiting for the relay's answer.
SessionLoop::Verdict SessionLoop::register_and_greet() {
  if (auto sent = session_.send_datagram(protocol::encode_register(worker_.mac)); !sent) {
    log::error(messages::kFailedToSendRegistration, sent.error().text());
    return SessionOutcome::RegistrationFailed;
  }
  const SteadyTime now = clock_.now();
  register_repeats_.emplace(now);
  heartbeat_.emplace(now + kHeartbeatPeriod, kHeartbeatPeriod);
  return send_heartbeat();
}

// Sending sources are ready only while the session has room; without it, they
// wait for the session's event that room has freed up.
ReadySources SessionLoop::ready_now() {
  if (!received_) received_ = session_.try_receive_datagram();
  const SteadyTime now = clock_.now();
  const bool room = session_.can_send_datagram();
  const client::TakeState queued = worker_.outbound.peek();
  return ready_sources({
      .outbound =
          queued == client::TakeState::Closed || (room && queued == client::TakeState::Item),
      .heartbeat = room && heartbeat_->due(now),
      .register_repeat = room && register_repeats_->due(now),
      .receive = received_.has_value(),
  });
}

// The earliest deadline still ahead. One that has passed is waiting for room,
// which the session's event announces.
SteadyTime SessionLoop::next_deadline() const {
  const SteadyTime now = clock_.now();
  SteadyTime earliest = SteadyTime::max();
  for (const auto deadline : {std::optional(heartbeat_->next_tick()), register_repeats_->next()}) {
    if (deadline && *deadline > now) earliest = std::min(earliest, *deadline);
  }
  return earliest;
}

SessionLoop::Verdict SessionLoop::handle(EventSource source) {
  switch (source) {
    case EventSource::Outbound:
      return send_queued();
    case EventSource::Heartbeat:
      heartbeat_->take_tick();
      return send_heartbeat();
    case EventSource::Register:
      return repeat_registration();
    case EventSource::Receive:
      return take_received();
  }
  return std::nullopt;
}

// Oldest first, for as long as the session has room; the rest stays queued, in
// order, until the session says it has room again. A datagram that cannot be
// sent is dropped and ends the session; those behind it wait for the next one.
SessionLoop::Verdict SessionLoop::send_queued() {
  const Verdict verdict = take_queued();
  // What was taken leaves now: a turn of the loop later it would wait for nothing else.
  session_.flush();
  return verdict;
}

SessionLoop::Verdict SessionLoop::take_queued() {
  for (;;) {
    if (!session_.can_send_datagram() && worker_.outbound.peek() != client::TakeState::Closed) {
      return std::nullopt;
    }
    auto take = worker_.outbound.try_take();
    switch (take.state) {
      case client::TakeState::Empty:
        return std::nullopt;
      case client::TakeState::Closed:
        // A process that calls shutdown() and exits drops the object at once; that
        // ends the worker as asked, not by surprise.
        if (worker_.cells.shutdown_signal->requested()) {
          log::info(messages::kShutdownRequestedDuringConnection);
        } else {
          log::warn(messages::kTxChannelDisconnected);
        }
        return SessionOutcome::Stop;
      case client::TakeState::Item:
        if (auto sent = session_.send_datagram(*take.item); !sent) {
          log::error(messages::kFailedToSendDatagram, sent.error().text());
          report_loss(sent.error().text());
          return SessionOutcome::Lost;
        }
        count_sent(*take.item);
        break;
    }
  }
}

void SessionLoop::report_loss(const std::string& text) {
  worker_.cells.last_failure->record(std::string(failure_code(text, FailureStage::Session)), text);
  worker_.cells.events->failed();
}

// Counts frames by their datagrams: a whole frame, or the first chunk of a split one.
void SessionLoop::count_sent(const client::Bytes& datagram) {
  client::ClientStats& stats = *worker_.cells.stats;
  if (datagram.empty()) return;
  if (datagram[0] == protocol::kFrameDatagramKind) {
    stats.add(stats.frames_out);
    stats.add(stats.bytes_out, datagram.size() - 1);
  } else if (datagram[0] == protocol::kChunkDatagramKind &&
             datagram.size() >= protocol::kChunkHeaderSize) {
    if (datagram[3] == 0) stats.add(stats.frames_out);
    stats.add(stats.bytes_out, datagram.size() - protocol::kChunkHeaderSize);
  }
}

void SessionLoop::note_session_figures() {
  if (const auto rtt = session_.smoothed_rtt()) {
    worker_.cells.stats->smoothed_rtt_nanos.store(static_cast<std::uint64_t>(rtt->count()),
                                                  std::memory_order_relaxed);
  }
  if (clock_.now() - drops_noted_at_ >= kDropsNotedEvery) note_drops();
}

// Only what is new since the last note: the session's own counts start at 0. The kernel's
// wraps at 2^32, which the unsigned difference bridges.
void SessionLoop::note_drops() {
  drops_noted_at_ = clock_.now();
  client::ClientStats& stats = *worker_.cells.stats;
  if (const auto packets = session_.packets_dropped_unread()) {
    stats.add(stats.packets_dropped_unread,
              static_cast<std::uint32_t>(*packets - packets_dropped_noted_));
    packets_dropped_noted_ = *packets;
  }
  const std::uint64_t datagrams = session_.datagrams_dropped_unread();
  stats.add(stats.datagrams_dropped_unread, datagrams - datagrams_dropped_noted_);
  datagrams_dropped_noted_ = datagrams;
}

SessionLoop::Verdict SessionLoop::send_heartbeat() {
  if (auto sent = session_.send_datagram(protocol::encode_heartbeat()); !sent) {
    log::warn(messages::kFailedToSendHeartbeat, sent.error().text());
    return SessionOutcome::Lost;
  }
  log::trace(messages::kHeartbeatSent);
  return std::nullopt;
}

// The relay has not answered yet: the first Register, or its answer, may have
// been lost on the way.
SessionLoop::Verdict SessionLoop::repeat_registration() {
  register_repeats_->take(clock_.now());
  if (auto sent = session_.send_datagram(protocol::encode_register(worker_.mac)); !sent) {
    log::error(messages::kFailedToSendRegistration, sent.error().text());
    return SessionOutcome::Lost;
  }
  return std::nullopt;
}

SessionLoop::Verdict SessionLoop::take_received() {
  auto received = std::exchange(received_, std::nullopt);
  if (!received->ok()) {
    // The relay may close first when both ends are being stopped; what was asked for
    // is the stop, not a reconnection.
    if (worker_.cells.shutdown_signal->requested()) {
      log::info(messages::kShutdownRequestedDuringConnection);
      return SessionOutcome::Stop;
    }
    log::warn(messages::kConnectionLost, received->error().text());
    report_loss(received->error().text());
    return SessionOutcome::Lost;
  }
  dispatcher_.dispatch(received->value());
  if (dispatcher_.saw_assigned()) register_repeats_->stop();
  return std::nullopt;
}

}  // namespace orvane::worker
