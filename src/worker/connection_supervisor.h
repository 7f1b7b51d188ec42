#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "worker/clock.h"
#include "worker/connection_worker.h"
#include "worker/connector.h"
#include "worker/session_link.h"
#include "worker/session_loop.h"

namespace orvane::worker {

// Repeats connection attempts, each with a fresh endpoint, until the worker is to
// stop. Failures are logged and answered by a new attempt after a delay of 2 s that
// doubles up to 30 s, and starts again at 2 s once a session has been established.
class ConnectionSupervisor {
 public:
  ConnectionSupervisor(Connector& connector, Clock& clock, WorkerInputs& worker);

  asio::awaitable<void> run();

 private:
  static constexpr std::uint64_t kFirstDelaySeconds = 2;
  static constexpr std::uint64_t kLongestDelaySeconds = 30;

  // What one attempt made. It lives until the wait after the attempt is over, so a
  // lost session's resources are released only then. Members are destroyed loop
  // first, then session, then endpoint.
  struct AttemptResources {
    std::unique_ptr<EndpointLink> endpoint;
    std::unique_ptr<SessionLink> session;
    std::optional<SessionLoop> session_loop;
  };

  enum class AttemptEnd { Retry, Stop };

  // Logs why when it says stop.
  bool must_stop() const;
  std::uint32_t count_attempt();
  void announce(std::uint32_t attempt) const;
  void reset_flags();
  void report_status();
  void report_failure(const std::string& text);
  asio::awaitable<AttemptEnd> attempt(AttemptResources& resources);
  asio::awaitable<AttemptEnd> run_session(AttemptResources& resources);
  asio::awaitable<void> wait_before_next_attempt();

  Connector& connector_;
  Clock& clock_;
  WorkerInputs& worker_;
  // The waits between attempts, all on one alarm that nothing wakes.
  std::unique_ptr<Alarm> alarm_;
  std::uint64_t reconnect_delay_seconds_ = kFirstDelaySeconds;
  std::uint64_t last_wait_seconds_ = 0;
};

}  // namespace orvane::worker
