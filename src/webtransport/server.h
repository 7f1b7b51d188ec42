#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "webtransport/result.h"

namespace orvane::webtransport {

using Bytes = std::vector<std::uint8_t>;

struct ServerConfig {
  asio::ip::udp::endpoint listen_address{asio::ip::make_address("127.0.0.1"), 4433};
  std::string certificate_file;  // PEM
  std::string private_key_file;  // PEM
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // A client that completes no WebTransport session within this time is dropped.
  std::chrono::milliseconds session_deadline{std::chrono::seconds(10)};
  // Initials beyond this many live connections are dropped, so that a flood of
  // them cannot grow memory and handshake work without limit.
  std::size_t max_connections = 4096;
};

class ServerSessionState;
class ServerEndpointState;

// One accepted WebTransport session. Destroying the handle closes its
// connection with an application CONNECTION_CLOSE.
class ServerSession {
 public:
  explicit ServerSession(std::shared_ptr<ServerSessionState> state);
  ServerSession(ServerSession&&) noexcept;
  ServerSession& operator=(ServerSession&&) noexcept;
  ~ServerSession();

  // Same contract as the client's Session: copies, never blocks, never drops what it
  // took for lack of room, fails with "not connected", "peer does not support
  // datagrams", "datagram payload too large" or "send queue full".
  Result<void> send_datagram(std::span<const std::uint8_t> payload);
  bool can_send_datagram() const;
  // As Session::set_event_callback.
  void set_event_callback(std::function<void()> callback);
  std::optional<Result<Bytes>> try_receive_datagram();
  asio::awaitable<void> wait_readable(std::chrono::steady_clock::time_point deadline);
  asio::awaitable<Result<Bytes>> receive_datagram();
  bool is_open() const;

  // The CONNECT's :path (with query) and the client's address.
  const std::string& path() const;
  asio::ip::udp::endpoint peer() const;

  // Ends the session at once: the WT_CLOSE_SESSION capsule and an application
  // CONNECTION_CLOSE with this code and reason.
  void close(std::uint32_t code, std::string_view reason);

 private:
  std::shared_ptr<ServerSessionState> state_;
};

// A UDP socket accepting QUIC connections (version 1, ALPN h3) and WebTransport
// sessions on them. Destroying it closes every connection it still holds.
class ServerEndpoint {
 public:
  static Result<ServerEndpoint> create(asio::io_context& io, ServerConfig config);
  ServerEndpoint(ServerEndpoint&&) noexcept;
  ServerEndpoint& operator=(ServerEndpoint&&) noexcept;
  ~ServerEndpoint();

  asio::ip::udp::endpoint local_endpoint() const;
  // The next established session; fails only when the endpoint is closed.
  asio::awaitable<Result<ServerSession>> accept();
  // Stops accepting and closes every connection.
  void close();

 private:
  explicit ServerEndpoint(std::shared_ptr<ServerEndpointState> state);
  std::shared_ptr<ServerEndpointState> state_;
};

}  // namespace orvane::webtransport
