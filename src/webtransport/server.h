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
#include "webtransport/datagram_session.h"
#include "webtransport/result.h"
#include "webtransport/udp/send_batching.h"
#include "webtransport/udp/socket_buffers.h"

namespace orvane::webtransport {

// A packet that one endpoint of a shared port received and hands to another.
struct HandedPacket {
  Bytes packet;
  asio::ip::udp::endpoint from;
  enum class Kind : std::uint8_t {
    ToOwner,  // of a connection the receiver holds
    // An Initial the sender admitted and placed on the receiver, which starts its connection
    // there and never places it again.
    Placed,
    // The client's repeat of a placed Initial, for the connection it started.
    PlacedRepeat,
  };
  Kind kind = Kind::ToOwner;
  // Of a placed Initial that answered a Retry: the id the client first chose.
  std::optional<Bytes> retry_original_id;
};

// Packets for another endpoint on the same port, to the owner's index. Called on the thread
// of the endpoint that received them.
using HandOver = std::function<void(std::size_t owner, HandedPacket packet)>;

class PortLoad;

// Endpoints of several threads on one UDP port, each with its own socket (SO_REUSEPORT),
// opened in the order of their indices. Every connection id starts with the index of the
// endpoint that issued it, and a program attached to the port steers each packet to the
// socket of that index, where the kernel allows it. Without it the kernel spreads clients
// by address, and a packet for another endpoint's connection is handed over.
struct PortShare {
  std::uint8_t index = 0;
  std::uint8_t count = 1;
  HandOver hand_over;
  // The same for every endpoint of the port: with steering, a new connection goes to the
  // endpoint that holds fewest.
  std::shared_ptr<PortLoad> load;
  // Off, the kernel's hash alone picks the socket (the hand-over carries everything).
  bool steer = true;
};

class Admission;
class MemoryBudget;

struct ServerConfig {
  asio::ip::udp::endpoint listen_address{asio::ip::make_address("127.0.0.1"), 4433};
  std::string certificate_file;  // PEM
  std::string private_key_file;  // PEM
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // A client that completes no WebTransport session within this time is dropped;
  // one whose address a Retry has not proven gets the shorter time.
  std::chrono::milliseconds session_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds unvalidated_session_deadline{std::chrono::seconds(3)};
  // Initials beyond this many live connections are dropped, so that a flood of
  // them cannot grow memory and handshake work without limit.
  std::size_t max_connections = 4096;
  // Connections without a session yet, from one source address.
  std::size_t max_handshakes_per_source = 8;
  // From this many connections without a session, an Initial must carry a Retry token:
  // spoofed or silent sources then cost no state at all.
  std::size_t retry_threshold = 64;
  // Announced in SETTINGS and enforced on every request's HEADERS.
  std::size_t max_field_section_size = 4096;
  std::size_t max_field_count = 32;
  // Datagrams kept for a connection until its session exists.
  std::size_t max_early_datagrams = 8;
  // Everything the server's connections hold for their peers, and what the owner
  // charges to memory_budget() besides.
  std::size_t memory_budget = std::size_t{256} << 20;
  // Stateless reset tokens are derived from this secret (at least 16 bytes), so that an
  // endpoint restarted with it answers packets of connections it has forgotten with a
  // Stateless Reset that their clients accept. Empty: a random secret per endpoint.
  Bytes stateless_reset_secret;
  // Receive and send buffer sizes asked of the system, which may grant less.
  int socket_buffer_bytes = kSocketBufferRequest;
  SendBatching send_batching = SendBatching::Automatic;
  // Endpoints that share a port share one budget; without it the endpoint makes its own.
  std::shared_ptr<MemoryBudget> shared_budget;
  // And one count of connections and handshakes, so that the limits above hold for the port.
  std::shared_ptr<Admission> shared_admission;
  std::optional<PortShare> shared_port;
};

// What the server has refused and dropped since it started, and what it holds now.
struct ServerStats {
  std::uint64_t connections = 0;                // live
  std::uint64_t handshakes = 0;                 // live, without a session yet
  std::uint64_t connections_refused = 0;        // past max_connections or the memory budget
  std::uint64_t source_handshakes_refused = 0;  // past max_handshakes_per_source
  std::uint64_t retries_sent = 0;
  std::uint64_t retry_tokens_refused = 0;     // forged, expired or for another address
  std::uint64_t handshake_timeouts = 0;       // no session within the deadline
  std::uint64_t early_datagrams_dropped = 0;  // beyond the few kept before the session
  std::uint64_t datagrams_dropped = 0;        // received past the buffer or memory bound
  std::uint64_t socket_drops = 0;             // packets the kernel dropped before they were read
  std::uint64_t requests_refused = 0;         // HEADERS too large, too many fields, repeated
  std::uint64_t h3_errors = 0;                // connections closed for an HTTP/3 error
  std::uint64_t memory_used = 0;
  std::uint64_t memory_peak = 0;
  std::uint64_t memory_refused = 0;
};

class ServerSessionState;
class ServerEndpointState;

// One accepted WebTransport session. Destroying the handle closes its
// connection with an application CONNECTION_CLOSE.
class ServerSession : public DatagramSession {
 public:
  explicit ServerSession(std::shared_ptr<ServerSessionState> state);
  ServerSession(ServerSession&&) noexcept;
  ServerSession& operator=(ServerSession&&) noexcept;
  ~ServerSession();

  // The CONNECT's :path (with query) and the client's address.
  const std::string& path() const;
  asio::ip::udp::endpoint peer() const;

  // True when the peer acknowledges a packet sent now within the timeout: it still
  // holds its path. The handle may go meanwhile.
  asio::awaitable<bool> answers_within(std::chrono::steady_clock::duration timeout);

  // Ends the session at once: the WT_CLOSE_SESSION capsule and an application
  // CONNECTION_CLOSE with this code and reason.
  void close(std::uint32_t code, std::string_view reason);

 private:
  ServerSessionState& state() const;
  void end();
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
  // The socket's buffer sizes as the system granted them.
  int receive_buffer_bytes() const;
  int send_buffer_bytes() const;
  // A packet another endpoint of the shared port received for one of this endpoint's
  // connections; on this endpoint's thread. Packets of no live connection are dropped.
  void receive_handed_over(const HandedPacket& packet);
  // Whether the port steers packets to the socket of the endpoint that owns their connection.
  bool steered() const;
  // The next established session; fails only when the endpoint is closed.
  asio::awaitable<Result<ServerSession>> accept();
  // Stops accepting and closes every connection.
  void close();

  ServerStats stats() const;
  // The budget of every connection, for the owner to charge what it keeps per session on the
  // endpoint's thread (with a shared budget, it is this endpoint's share of it).
  std::shared_ptr<MemoryBudget> memory_budget() const;

 private:
  explicit ServerEndpoint(std::shared_ptr<ServerEndpointState> state);
  std::shared_ptr<ServerEndpointState> state_;
};

}  // namespace orvane::webtransport
