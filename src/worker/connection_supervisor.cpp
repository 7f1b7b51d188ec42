/*
 * Keeps the worker connected by running one attempt after another until told to stop. Each pass of
 * run() checks for a stop, counts and announces the attempt, clears the status flags, then creates
 * an endpoint, connects and runs the session loop. A failed attempt or lost session leads to a
 * wait that doubles up to a limit, and an established session sets it back to the first delay.
 * Flags, counters and the last failure live in the worker's shared cells, and status events follow
 * changes to the flags.
 */
#include "worker/connection_supervisor.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "log/messages.h"
#include "webtransport/url.h"
#include "worker/failure_code.h"

namespace orvane::worker {
namespace {

namespace messages = log::messages;

}  // namespace

ConnectionSupervisor::ConnectionSupervisor(Connector& connector, Clock& clock, WorkerInputs& worker)
    : connector_(connector), clock_(clock), worker_(worker), alarm_(clock.make_alarm()) {}

asio::awaitable<void> ConnectionSupervisor::run() {
  for (;;) {
    if (must_stop()) co_return;
    announce(count_attempt());
    reset_flags();
    // Declared inside the loop, so the endpoint and session of one attempt are destroyed before
    // the next begins, though only after the wait below.
    AttemptResources resources;
    if (co_await attempt(resources) == AttemptEnd::Stop) co_return;
    co_await wait_before_next_attempt();
  }
}

// Checked only here and inside a session: a request made during a wait or a
// pending connect takes effect at the next attempt.
bool ConnectionSupervisor::must_stop() const {
  if (worker_.cells.shutdown_signal->requested()) {
    log::info(messages::kShutdownRequestedExiting);
    return true;
  }
  // The JavaScript object is gone: nobody can send or receive, so reconnecting
  // would only hold a thread and a socket for nothing.
  if (!worker_.outbound.sender_alive()) {
    log::warn(messages::kTxChannelDisconnected);
    return true;
  }
  return false;
}

// fetch_add returns the value before the increment, so adding 1 gives this attempt's own number: a
// counter at 0 yields attempt 1.
std::uint32_t ConnectionSupervisor::count_attempt() {
  return worker_.cells.attempt_counter->fetch_add(1) + 1;
}

// Attempt 0 only follows a wrap of the counter; it is announced like a first one.
void ConnectionSupervisor::announce(std::uint32_t attempt) const {
  if (attempt <= 1) {
    log::info(messages::kStartingConnection, webtransport::url_for_display(worker_.url));
  } else {
    log::info(messages::kReconnectionAttempt, attempt, last_wait_seconds_);
  }
}

void ConnectionSupervisor::reset_flags() {
  worker_.cells.registered_flag->store(false);
  worker_.cells.connected_flag->store(false);
  report_status();
}

// The status is derived from the cells at the moment of the call, so flags must be stored before
// it.
void ConnectionSupervisor::report_status() {
  worker_.cells.events->status_changed(
      static_cast<std::int32_t>(client::derive_status(worker_.cells)));
}

// The failure is recorded before the event is raised, so whoever reacts to the event can already
// read it.
void ConnectionSupervisor::report_failure(const std::string& text) {
  worker_.cells.last_failure->record(std::string(failure_code(text, FailureStage::Connect)), text);
  worker_.cells.events->failed();
}

asio::awaitable<ConnectionSupervisor::AttemptEnd> ConnectionSupervisor::attempt(
    AttemptResources& resources) {
  auto endpoint = connector_.create_endpoint();
  if (!endpoint) {
    log::error(messages::kFailedToProvisionEndpoint, endpoint.error().text());
    report_failure(endpoint.error().text());
    co_return AttemptEnd::Retry;
  }
  resources.endpoint = std::move(endpoint).value();

  log::info(messages::kConnecting, webtransport::url_for_display(worker_.url));
  // The URL passed by reference belongs to the worker's inputs, not to this frame, and the
  // endpoint stays in `resources` while the connect is pending.
  auto session = co_await resources.endpoint->connect(worker_.url);
  if (!session) {
    log::error(messages::kConnectionFailed, session.error().text());
    report_failure(session.error().text());
    co_return AttemptEnd::Retry;
  }
  resources.session = std::move(session).value();
  co_return co_await run_session(resources);
}

// Because the delay is reset on connecting, a relay that accepts sessions but fails every
// registration is retried at the first delay each time, without growing waits.
asio::awaitable<ConnectionSupervisor::AttemptEnd> ConnectionSupervisor::run_session(
    AttemptResources& resources) {
  // Reset before registering, so that a session which cannot even register still
  // counts as established.
  reconnect_delay_seconds_ = kFirstDelaySeconds;
  worker_.cells.connected_flag->store(true);
  worker_.cells.stats->session_opened();
  report_status();
  // Built in place in `resources`, which run() owns, so the loop and the session it refers to
  // outlast this coroutine's suspension.
  auto& session_loop = resources.session_loop.emplace(*resources.session, worker_, clock_);
  const SessionOutcome outcome = co_await session_loop.run();
  // Comes before the switch so that every outcome balances the session_opened() above.
  worker_.cells.stats->session_closed();
  switch (outcome) {
    case SessionOutcome::RegistrationFailed:
      worker_.cells.connected_flag->store(false);
      report_status();
      co_return AttemptEnd::Retry;
    case SessionOutcome::Lost:
      worker_.cells.connected_flag->store(false);
      report_status();
      log::info(messages::kSchedulingReconnection, reconnect_delay_seconds_);
      co_return AttemptEnd::Retry;
    case SessionOutcome::Stop:
      break;
  }
  co_return AttemptEnd::Stop;
}

asio::awaitable<void> ConnectionSupervisor::wait_before_next_attempt() {
  co_await alarm_->sleep_until(clock_.now() + std::chrono::seconds(reconnect_delay_seconds_));
  // Saved before the doubling, so the next announcement names the wait that was really made: after
  // a wait of d seconds it logs d, while the following wait is 2d or the limit, whichever is
  // smaller.
  last_wait_seconds_ = reconnect_delay_seconds_;
  reconnect_delay_seconds_ = std::min(reconnect_delay_seconds_ * 2, kLongestDelaySeconds);
}

}  // namespace orvane::worker
