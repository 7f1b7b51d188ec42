#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "protocol/datagram.h"
#include "relay/relay_process.h"
#include "webtransport/client.h"

namespace orvane::relay::test {

// A WebTransport client of the relay from a source address of its choosing, on a loop of
// its own, so that a test decides when it runs: one whose loop no longer runs is a
// machine that lost its path without a word.
class RelayClient {
 public:
  RelayClient(std::uint16_t port, std::string digest_hex, std::string source);
  RelayClient(const RelayProcess& relay, std::string source)
      : RelayClient(relay.port(), relay.digest_hex(), std::move(source)) {}

  // The session within the timeout, or the error.
  webtransport::Result<void> connect(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send(const protocol::Bytes& datagram);
  void run_for(std::chrono::milliseconds duration);
  // Every datagram received so far, in order.
  const std::vector<protocol::Bytes>& received() const { return received_; }
  std::size_t frames_received() const;
  bool is_open() const { return session_ && session_->is_open(); }
  // The first control text received with this marker, e.g. "\"type\":\"Assigned\"".
  std::optional<std::string> control_with(std::string_view marker) const;

 private:
  void drain();

  std::uint16_t port_;
  std::string digest_hex_;
  std::string source_;
  asio::io_context io_;
  std::optional<webtransport::ClientEndpoint> endpoint_;
  std::optional<webtransport::Session> session_;
  std::vector<protocol::Bytes> received_;
};

// Runs the clients' loops in turns until `done` or the timeout; false on timeout.
bool run_until(const std::vector<RelayClient*>& clients, const std::function<bool()>& done,
               std::chrono::milliseconds timeout);

// Connects and registers, running the others' loops meanwhile, and each_turn at every turn
// when given; the text of the answer.
std::string register_as(RelayClient& client, const protocol::MacAddress& address,
                        std::vector<RelayClient*> others = {},
                        const std::function<void()>& each_turn = {});
bool assigned(const std::string& answer);

}  // namespace orvane::relay::test
