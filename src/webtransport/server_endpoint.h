#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "webtransport/result.h"
#include "webtransport/server.h"
#include "webtransport/server_session.h"
#include "webtransport/tls_handles.h"
#include "webtransport/wake_list.h"

namespace orvane::webtransport {

// The listening socket: routes packets to connections by connection id, starts
// a connection for every acceptable Initial and queues established sessions.
class ServerEndpointState : public std::enable_shared_from_this<ServerEndpointState> {
 public:
  ServerEndpointState(asio::io_context& io, ServerConfig config);
  ~ServerEndpointState();

  Result<void> open();
  asio::awaitable<Result<ServerSession>> accept();
  void close();
  asio::ip::udp::endpoint local_endpoint() const;

 private:
  using ConnectionId = std::string;

  asio::awaitable<void> read_packets();
  void route(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from);
  // Answers, once per session, everything routed since the last call.
  void answer_routed();
  void start_connection(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from);
  void negotiate_version(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> scid,
                         const asio::ip::udp::endpoint& to);
  void send_to(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to);
  void forget(const std::shared_ptr<ServerSessionState>& session);

  asio::io_context& io_;
  ServerConfig config_;
  asio::ip::udp::socket socket_;
  // Shared with every connection's TLS session, which may outlive the endpoint.
  std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
  std::map<ConnectionId, std::shared_ptr<ServerSessionState>> connections_;
  std::size_t live_connections_ = 0;
  std::vector<std::shared_ptr<ServerSessionState>> routed_;
  std::deque<std::shared_ptr<ServerSessionState>> established_;
  WakeList accept_waiters_;
  Bytes receive_buffer_;
  bool closed_ = false;
};

}  // namespace orvane::webtransport
