#include "worker/connection_supervisor.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "log/messages.h"
#include "webtransport/url.h"
#include "worker/client_configuration.h"

namespace orvane::worker {
namespace {

namespace messages = log::messages;

}  // namespace

ConnectionSupervisor::ConnectionSupervisor(asio::io_context& io, WorkerInputs& worker,
                                           std::optional<webtransport::Sha256Digest> pin)
    : io_(io), worker_(worker), pin_(pin) {}

asio::awaitable<void> ConnectionSupervisor::run() {
  for (;;) {
    if (must_stop()) co_return;
    announce(count_attempt());
    reset_flags();
    AttemptResources resources;
    if (co_await attempt(resources) == AttemptEnd::Stop) co_return;
    co_await wait_before_next_attempt();
  }
}

// Checked only here and inside a session: a request made during a wait or a
// pending connect takes effect at the next attempt.
bool ConnectionSupervisor::must_stop() const {
  if (worker_.cells.shutdown_signal->load()) {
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
}

asio::awaitable<ConnectionSupervisor::AttemptEnd> ConnectionSupervisor::attempt(
    AttemptResources& resources) {
  auto endpoint = webtransport::ClientEndpoint::create(io_, build_client_configuration(pin_));
  if (!endpoint) {
    log::error(messages::kFailedToProvisionEndpoint, endpoint.error().text());
    co_return AttemptEnd::Retry;
  }
  resources.endpoint.emplace(std::move(endpoint).value());

  log::info(messages::kConnecting, webtransport::url_for_display(worker_.url));
  auto session = co_await webtransport::connect(*resources.endpoint, worker_.url);
  if (!session) {
    log::error(messages::kConnectionFailed, session.error().text());
    co_return AttemptEnd::Retry;
  }
  resources.session.emplace(std::move(session).value());
  co_return co_await run_session(resources);
}

asio::awaitable<ConnectionSupervisor::AttemptEnd> ConnectionSupervisor::run_session(
    AttemptResources& resources) {
  // Reset before registering, so that a session which cannot even register still
  // counts as established.
  reconnect_delay_seconds_ = kFirstDelaySeconds;
  worker_.cells.connected_flag->store(true);
  auto& session_loop = resources.session_loop.emplace(*resources.session, worker_);
  switch (co_await session_loop.run()) {
    case SessionOutcome::RegistrationFailed:
      worker_.cells.connected_flag->store(false);
      co_return AttemptEnd::Retry;
    case SessionOutcome::Lost:
      worker_.cells.connected_flag->store(false);
      log::info(messages::kSchedulingReconnection, reconnect_delay_seconds_);
      co_return AttemptEnd::Retry;
    case SessionOutcome::Stop:
      break;
  }
  co_return AttemptEnd::Stop;
}

asio::awaitable<void> ConnectionSupervisor::wait_before_next_attempt() {
  asio::steady_timer timer(io_, std::chrono::seconds(reconnect_delay_seconds_));
  // Nothing cancels this timer; an error could only cut the wait short.
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  last_wait_seconds_ = reconnect_delay_seconds_;
  reconnect_delay_seconds_ = std::min(reconnect_delay_seconds_ * 2, kLongestDelaySeconds);
}

}  // namespace orvane::worker
