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

#include "webtransport/client_config.h"
#include "webtransport/result.h"

namespace orvane::webtransport {

using Bytes = std::vector<std::uint8_t>;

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
class Session {
 public:
  explicit Session(std::shared_ptr<SessionState> state);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Copies the payload and adds the session prefix. Never blocks: a datagram
  // that congestion control holds back waits in the send queue (at most 1 MiB and
  // 8192 datagrams), and one that is taken is never dropped for lack of room; only
  // one that no longer fits a path that shrank after it was taken is given up.
  // Fails with "not connected", "peer does not support datagrams",
  // "datagram payload too large" or "send queue full"; a refused datagram is not kept.
  Result<void> send_datagram(std::span<const std::uint8_t> payload);

  // True when send_datagram() would take any datagram that fits the session now.
  // After a false answer or a "send queue full" refusal the event callback is
  // called once the queue has room again.
  bool can_send_datagram() const;

  // Called on the loop thread, never from inside a call of this session, when a
  // datagram has been buffered for reading, the send queue has room again after
  // being full, or the session has ended; several of these may share one call.
  // Set while datagrams are buffered or after the end, it is called once soon.
  // Replaces the earlier callback; an empty function removes it, and so does
  // destroying the session. Remove it before what it refers to is destroyed.
  void set_event_callback(std::function<void()> callback);

  // The next datagram's payload without its prefix, or the error that ended the
  // session. Abandoning the wait loses nothing: datagrams stay buffered.
  asio::awaitable<Result<Bytes>> receive_datagram();

  // Without waiting: a datagram, the error that ended the session, or nothing yet.
  std::optional<Result<Bytes>> try_receive_datagram();

  // Completes when try_receive_datagram() has something to give, or at the deadline.
  asio::awaitable<void> wait_readable(std::chrono::steady_clock::time_point deadline);

  // False once the session is over (after this, sends fail with "not connected").
  bool is_open() const;

  // The QUIC connection's smoothed round-trip time, while it exists.
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const;

 private:
  std::shared_ptr<SessionState> state_;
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
