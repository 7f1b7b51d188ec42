#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>

#include <asio/awaitable.hpp>

#include "webtransport/client.h"
#include "worker/connection_worker.h"
#include "worker/inbound_dispatch.h"
#include "worker/session_schedule.h"

namespace orvane::worker {

enum class SessionOutcome { RegistrationFailed, Lost, Stop };

// Runs one established session: registers once, then serves the drain tick, the
// heartbeat tick and received datagrams, one event per iteration, until the session
// is lost or the worker is to stop. The loop object holds the session's timers and
// reassembly table, so whoever owns it decides how long they outlive the session.
class SessionLoop {
 public:
  static constexpr std::chrono::milliseconds kDrainPeriod{1};
  static constexpr std::chrono::seconds kHeartbeatPeriod{15};

  SessionLoop(webtransport::Session& session, WorkerInputs& worker);

  asio::awaitable<SessionOutcome> run();

 private:
  // Empty while the session goes on.
  using Verdict = std::optional<SessionOutcome>;

  Verdict send_registration();
  void start_timers();
  asio::awaitable<EventSource> next_event();
  Verdict handle(EventSource source);
  Verdict drain_outbound_queue();
  Verdict send_heartbeat();
  Verdict take_received();

  webtransport::Session& session_;
  WorkerInputs& worker_;
  std::minstd_rand random_;
  std::uniform_int_distribution<std::size_t> random_start_{0, kEventSourceCount - 1};
  std::optional<PeriodicDeadline> heartbeat_timer_;
  std::optional<PeriodicDeadline> drain_timer_;
  std::optional<InboundDispatcher> dispatcher_;
  // A receive result seen while another source was taken; it waits here, never lost.
  std::optional<webtransport::Result<webtransport::Bytes>> received_;
};

}  // namespace orvane::worker
