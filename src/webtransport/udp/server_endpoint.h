#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "webtransport/result.h"
#include "webtransport/server.h"
#include "webtransport/session/memory_budget.h"
#include "webtransport/session/server_session.h"
#include "webtransport/session/wake_list.h"
#include "webtransport/tls/handles.h"
#include "webtransport/udp/admission.h"
#include "webtransport/udp/packet_reader.h"
#include "webtransport/udp/packet_writer.h"
#include "webtransport/udp/socket_buffers.h"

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
  ServerStats stats() const;
  std::shared_ptr<MemoryBudget> memory_budget() const { return budget_; }
  const SocketBuffers& buffers() const { return buffers_; }
  void receive_handed_over(const HandedPacket& handed);
  bool steered() const { return steered_; }

 private:
  using ConnectionId = std::string;

  asio::awaitable<void> read_packets();
  void route(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from);
  // The endpoint of the shared port that issued this packet's connection id, when another.
  std::optional<std::size_t> other_owner(std::span<const std::uint8_t> packet,
                                         std::span<const std::uint8_t> dcid) const;
  // Answers, once per session, everything routed since the last call.
  void answer_routed();
  void start_connection(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from);
  // Starts the connection of an Initial admitted and counted in the port's load; takes both
  // back when it cannot.
  void open_connection(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                       const ngtcp2_pkt_hd& header, std::optional<ngtcp2_cid> original_dcid);
  // Hands an admitted Initial to the endpoint of the port that holds fewest connections;
  // false when that is this one.
  bool place_elsewhere(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                       const std::optional<ngtcp2_cid>& original_dcid);
  // The endpoint an earlier copy of this Initial was placed on.
  std::optional<std::size_t> placed_owner(const ConnectionId& client_id);
  void uncount(const asio::ip::address& source);
  // The id the client first chose, from a valid Retry token; nothing when there is no
  // token, and refused when there is one that is not valid.
  struct TokenCheck {
    bool refused = false;
    std::optional<ngtcp2_cid> original_dcid;
  };
  TokenCheck check_token(const ngtcp2_pkt_hd& header, const asio::ip::udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& header, const asio::ip::udp::endpoint& to);
  // The connection has a session now, or has gone without one.
  void end_handshake(const ServerSessionState* session);
  // A short-header packet for no connection of ours, perhaps one from before a restart.
  void answer_unknown(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> dcid,
                      const asio::ip::udp::endpoint& from);
  void negotiate_version(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> scid,
                         const asio::ip::udp::endpoint& to);
  void send_to(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to);
  void forget(const std::shared_ptr<ServerSessionState>& session);

  asio::io_context& io_;
  ServerConfig config_;
  asio::ip::udp::socket socket_;
  // Shared with every connection's TLS session, which may outlive the endpoint.
  std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
  std::map<ConnectionId, std::shared_ptr<ServerSessionState>, std::less<>> connections_;
  std::size_t live_connections_ = 0;
  std::shared_ptr<ServerStats> stats_ = std::make_shared<ServerStats>();
  std::shared_ptr<MemoryBudget> budget_;
  // Decides on new connections; shared with the other endpoints of a shared port.
  std::shared_ptr<Admission> admission_;
  // This endpoint's connections without a session yet, by the source address they came from.
  std::map<const ServerSessionState*, asio::ip::address> handshaking_;
  std::array<std::uint8_t, 32> retry_secret_{};
  std::vector<std::shared_ptr<ServerSessionState>> routed_;
  bool answer_posted_ = false;
  std::deque<std::shared_ptr<ServerSessionState>> established_;
  WakeList accept_waiters_;
  // Tokens for Stateless Resets; from the configuration, or random for this endpoint.
  Bytes reset_secret_;
  SocketBuffers buffers_;
  std::optional<PacketWriter> writer_;
  std::optional<PacketReader> reader_;
  // Whether the port's sockets are steered by connection id.
  bool steered_ = false;
  // Initials placed on other endpoints, by the id the client chose, for as long as the
  // client may repeat them; oldest first.
  struct Placement {
    std::size_t owner;
    std::chrono::steady_clock::time_point until;
  };
  std::map<ConnectionId, Placement> placed_;
  std::deque<ConnectionId> placed_order_;
  bool closed_ = false;
};

}  // namespace orvane::webtransport
