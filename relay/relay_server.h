#pragma once

#include <chrono>
#include <string_view>
#include <unordered_map>

#include <spdlog/logger.h>
#include <asio/awaitable.hpp>

#include "relay/address_pool.h"
#include "relay/relay.h"
#include "relay/session_id.h"
#include "relay/tap_port.h"
#include "webtransport/server.h"

namespace orvane::relay {

// Runs the relay on a WebTransport server endpoint: one task accepts sessions, one task
// per session feeds its datagrams to the Relay and ends it after idle_timeout without
// any datagram. Everything runs on the endpoint's io_context thread.
class RelayServer {
 public:
  RelayServer(webtransport::ServerEndpoint endpoint, AddressPool pool,
              std::chrono::steady_clock::duration idle_timeout, spdlog::logger& log);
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

  const RelayCounters& counters() const { return relay_.counters(); }

 private:
  asio::awaitable<void> serve(webtransport::ServerSession session);
  void end_session(SessionId id, std::string_view reason);

  webtransport::ServerEndpoint endpoint_;
  std::chrono::steady_clock::duration idle_timeout_;
  spdlog::logger& log_;
  // The sessions live in their serving tasks; this finds them for sending and stopping.
  std::unordered_map<SessionId, webtransport::ServerSession*> live_;
  Relay relay_;
  TapPort* uplink_ = nullptr;
  bool stopping_ = false;
  bool accepting_ = false;
  std::size_t serving_ = 0;
};

}  // namespace orvane::relay
