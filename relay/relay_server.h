#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include <spdlog/logger.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "relay/address_pool.h"
#include "relay/output_channel.h"
#include "relay/relay.h"
#include "relay/remote_session.h"
#include "relay/session_id.h"
#include "relay/tap_port.h"
#include "relay/worker_pool.h"

namespace orvane::relay {

struct RelayServerOptions {
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  RelayLimits limits;
};

// Runs the relay on the sessions of a worker pool: one task accepts sessions, one task per
// session feeds its datagrams to the Relay and ends it after idle_timeout without any
// datagram. A fault in one session's task ends that session alone. All of this runs on one
// thread, the connections on the pool's workers; session lines go to `lines`.
class RelayServer {
 public:
  RelayServer(std::unique_ptr<WorkerPool> workers, AddressPool pool, RelayServerOptions options,
              spdlog::logger& log, OutputChannel& lines);
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Until the endpoint is closed.
  asio::awaitable<void> accept_sessions();

  // Switches frames to and from the device until stop(); the port must outlive this server.
  asio::awaitable<void> serve_uplink(TapPort& tap);

  // Closes every session, with its summary line, and stops accepting.
  void stop();
  // True once stopped and every task has seen it.
  bool finished() const { return stopping_ && !accepting_ && serving_ == 0; }

  RelayCounters counters() const;
  webtransport::ServerStats server_stats() const { return workers_->stats(); }

 private:
  asio::awaitable<void> serve(RemoteSession session);
  // Until the session ends; its reason.
  asio::awaitable<std::string> serve_datagrams(RemoteSession& session, SessionId id);
  asio::awaitable<void> settle_takeover(SessionId holder, SessionId newcomer);
  void end_session(SessionId id, std::string_view reason);
  // Gives the workers the table of the sessions registered now.
  void publish_bindings();

  std::unique_ptr<WorkerPool> workers_;
  RelayServerOptions options_;
  spdlog::logger& log_;
  OutputChannel& lines_;
  // The sessions live in their serving tasks; this finds them for sending and stopping.
  std::unordered_map<SessionId, RemoteSession*> live_;
  Relay relay_;
  TapPort* uplink_ = nullptr;
  asio::any_io_executor executor_;  // the accepting task's
  std::uint64_t session_failures_ = 0;
  bool stopping_ = false;
  bool accepting_ = false;
  std::size_t serving_ = 0;
};

}  // namespace orvane::relay
