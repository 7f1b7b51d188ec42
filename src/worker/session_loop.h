#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <asio/awaitable.hpp>

#include "webtransport/result.h"
#include "worker/clock.h"
#include "worker/connection_worker.h"
#include "worker/inbound_dispatch.h"
#include "worker/session_link.h"
#include "worker/session_schedule.h"

namespace orvane::worker {

enum class SessionOutcome { RegistrationFailed, Lost, Stop };

// Runs one established session: sends the Register and the first heartbeat, then
// serves the outbound queue, the heartbeat, the Register's repeats and received
// datagrams, one event per iteration, until the session is lost or the worker is
// to stop. With nothing to do it sleeps until something wakes it or the next
// deadline: there is no tick. The loop object holds the session's alarm and
// reassembly table, so whoever owns it decides how long they outlive the session.
class SessionLoop {
 public:
  static constexpr std::chrono::seconds kHeartbeatPeriod{15};

  SessionLoop(SessionLink& session, WorkerInputs& worker, Clock& clock);

  asio::awaitable<SessionOutcome> run();

  // How often, at most, the loop asks the session what it dropped unread: each look at the
  // socket's count is a system call, and the loop looks before it sleeps.
  static constexpr std::chrono::milliseconds kDropsNotedEvery{100};

 private:
  // Empty while the session goes on.
  using Verdict = std::optional<SessionOutcome>;

  Verdict register_and_greet();
  ReadySources ready_now();
  SteadyTime next_deadline() const;
  Verdict handle(EventSource source);
  Verdict send_queued();
  Verdict take_queued();
  Verdict send_heartbeat();
  Verdict repeat_registration();
  Verdict take_received();
  void report_loss(const std::string& text);
  void count_sent(const client::Bytes& datagram);
  asio::awaitable<SessionOutcome> run_session();
  // The session's figures for the client's counters, before the loop sleeps.
  void note_session_figures();
  // What the session dropped unread since the last note, into the client's counters.
  void note_drops();

  SessionLink& session_;
  WorkerInputs& worker_;
  Clock& clock_;
  std::shared_ptr<Alarm> alarm_;
  std::minstd_rand random_;
  std::uniform_int_distribution<std::size_t> random_start_{0, kEventSourceCount - 1};
  std::optional<PeriodicDeadline> heartbeat_;
  std::optional<RegisterRepeats> register_repeats_;
  InboundDispatcher dispatcher_;
  // A receive result seen while another source was taken; it waits here, never lost.
  std::optional<webtransport::Result<webtransport::Bytes>> received_;
  // What the session had dropped unread when last noted.
  std::uint32_t packets_dropped_noted_ = 0;
  std::uint64_t datagrams_dropped_noted_ = 0;
  SteadyTime drops_noted_at_{};
};

}  // namespace orvane::worker
