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

#include "webtransport/bytes.h"
#include "webtransport/client_config.h"
#include "webtransport/datagram_session.h"
#include "webtransport/result.h"

namespace orvane::webtransport {

class EndpointState;
class SessionState;

// One UDP socket. The socket stays open while the endpoint or a session made
// on it is alive, and closes when the last of them is destroyed.
class ClientEndpoint {
 public:
  // Yields the endpoint or the operating system's error text.
  static Result<ClientEndpoint> create(asio::io_context& io, ClientConfig config);

  ClientEndpoint(ClientEndpoint&&) noexcept;
  ClientEndpoint& operator=(ClientEndpoint&&) noexcept;
  ~ClientEndpoint();

  const std::shared_ptr<EndpointState>& state() const { return state_; }
  // The socket's buffer sizes as the system granted them.
  int receive_buffer_bytes() const;
  int send_buffer_bytes() const;

 private:
  explicit ClientEndpoint(std::shared_ptr<EndpointState> state);
  std::shared_ptr<EndpointState> state_;
};

// An established WebTransport session. Destroying it sends an application
// CONNECTION_CLOSE so that the peer learns of the end at once.
class Session : public DatagramSession {
 public:
  explicit Session(std::shared_ptr<SessionState> state);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Packets the kernel dropped at the session's socket before they were read: the loop fell
  // behind. The kernel's count wraps at 2^32; nothing where the system does not tell.
  std::optional<std::uint32_t> packets_dropped_unread() const;

 private:
  void end();
};

// Resolves the URL's host without blocking the loop, runs the QUIC and TLS
// handshake and opens the WebTransport session at the URL's path and query.
// An endpoint serves one connect: a second one fails.
// The host's addresses are tried in order within the connect deadline; when all fail
// the error names each address and why it failed.
asio::awaitable<Result<Session>> connect(ClientEndpoint& endpoint, std::string url);

// The same with the host's addresses given instead of looked up; nullopt looks them up.
asio::awaitable<Result<Session>> connect(
    ClientEndpoint& endpoint, std::string url,
    std::optional<std::vector<asio::ip::udp::endpoint>> addresses);

}  // namespace orvane::webtransport
