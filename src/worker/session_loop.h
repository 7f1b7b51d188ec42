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

 private:
  // Empty while the session goes on.
  using Verdict = std::optional<SessionOutcome>;

  Verdict register_and_greet();
  ReadySources ready_now();
  SteadyTime next_deadline() const;
  Verdict handle(EventSource source);
  Verdict send_queued();
  Verdict send_heartbeat();
  Verdict repeat_registration();
  Verdict take_received();
  void report_loss(const std::string& text);
  void count_sent(const client::Bytes& datagram);
  void note_round_trip_time();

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
};

}  // namespace orvane::worker
