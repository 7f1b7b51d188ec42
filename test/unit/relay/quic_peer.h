#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/relay_process.h"
#include "webtransport/quic/connection.h"
#include "webtransport/tls/handles.h"

namespace orvane::relay::test {

using Bytes = std::vector<std::uint8_t>;

// A QUIC client that a test drives by hand from a source address of its choosing: it
// completes the handshake and then sends whatever it is told, well-formed or not,
// without ever opening a WebTransport session unless told to.
class QuicPeer : public webtransport::quic::ConnectionHandler {
 public:
  QuicPeer(const std::string& source, std::uint16_t server_port);
  ~QuicPeer() override;

  // Runs the connection until `done` or the timeout; false on timeout.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return pump_until([this] { return handshake_done_ || closed_; }, timeout) && handshake_done_;
  }

  webtransport::quic::Connection& connection() { return *connection_; }
  // The server's CONNECTION_CLOSE or the local failure, once the connection is over.
  const std::optional<std::string>& closed() const { return closed_; }
  // What the server sent on each stream so far.
  const Bytes& stream_data(std::int64_t id) { return streams_[id]; }
  bool stream_reset(std::int64_t id) const { return resets_.contains(id); }

  // The client's first Initial, from a fresh connection that is never driven further:
  // what a flood of half-open connections is made of.
  static Bytes first_initial(std::uint16_t server_port);

 private:
  void on_handshake_completed() override { handshake_done_ = true; }
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool) override {
    streams_[id].insert(streams_[id].end(), data.begin(), data.end());
  }
  void on_stream_reset(std::int64_t id, std::uint64_t) override { resets_[id] = true; }
  void on_stream_closed(std::int64_t, std::uint64_t) override {}
  void on_datagram(std::span<const std::uint8_t>) override {}
  void on_connection_closed(const webtransport::Error& reason) override { closed_ = reason.text(); }

  Fd socket_;
  webtransport::tls::CredentialsHandle credentials_;
  std::unique_ptr<webtransport::quic::Connection> connection_;
  bool handshake_done_ = false;
  std::optional<std::string> closed_;
  std::map<std::int64_t, Bytes> streams_;
  std::map<std::int64_t, bool> resets_;
};

// A UDP socket bound to `source`, connected to the relay; for floods.
Fd udp_socket(const std::string& source, std::uint16_t server_port);

}  // namespace orvane::relay::test
