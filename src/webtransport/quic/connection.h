#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "webtransport/bytes.h"
#include "webtransport/quic/ngtcp2_compat.h"
#include "webtransport/quic/stream_send_buffer.h"
#include "webtransport/result.h"
#include "webtransport/session/memory_budget.h"
#include "webtransport/session/spare_buffers.h"
#include "webtransport/tls/certificate_check.h"
#include "webtransport/tls/handles.h"

namespace orvane::webtransport::quic {

using Clock = std::chrono::steady_clock;

// What the HTTP/3 layer hears from the connection. Called from inside packet
// processing: implementations buffer and must not call flush().
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual void on_handshake_completed() = 0;
  virtual void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                              bool fin) = 0;
  virtual void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) = 0;
  virtual void on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) = 0;
  virtual void on_datagram(std::span<const std::uint8_t> payload) = 0;
  // The connection is over; no further callbacks follow.
  virtual void on_connection_closed(const Error& reason) = 0;
  // The peer has acknowledged an own stream's data up to acked_end.
  virtual void on_stream_acked(std::int64_t /*stream_id*/, std::uint64_t /*acked_end*/) {}
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Monotonic time as the connection sees it; tests drive a connection with a fake clock.
using TimeSource = std::function<Clock::time_point()>;

struct ConnectionSettings {
  std::chrono::nanoseconds idle_timeout;
  std::chrono::nanoseconds keep_alive;
  std::chrono::nanoseconds handshake_timeout;
  // Bounds of the datagrams waiting for the congestion window: bytes and entries,
  // so that tiny datagrams cannot pile up their per-entry cost.
  std::size_t max_queued_datagram_bytes = 1 << 20;
  std::size_t max_queued_datagrams = 8192;
  // Flow-control windows offered to the peer; out-of-order stream data up to them is
  // held by the connection.
  std::uint64_t stream_window = 256 * 1024;
  std::uint64_t connection_window = 1024 * 1024;
  // Charged with the datagrams waiting to be sent; those past it are dropped.
  std::shared_ptr<MemoryBudget> budget = nullptr;
  TimeSource now = {};  // empty: the steady clock
};

using PacketSender = std::function<void(std::span<const std::uint8_t> packet)>;
using CertificateVerifier =
    std::function<std::optional<CertificateRejection>(gnutls_session_t session)>;

// One QUIC connection on ngtcp2 with its TLS session. It owns no socket: packets
// are fed in and handed to the sender, and the owner arms a timer at expiry().
class Connection {
 public:
  struct ClientOptions {
    SocketAddress local;
    SocketAddress remote;
    std::string server_name;  // empty: no SNI
    gnutls_certificate_credentials_t credentials;
    CertificateVerifier verifier;
    ConnectionSettings settings;
  };

  // Construction goes through make_client; the key keeps the constructor usable by make_unique
  // only.
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };
  Connection(ConstructionKey, ConnectionHandler& handler, PacketSender sender,
             ConnectionSettings settings);

  static Result<std::unique_ptr<Connection>> make_client(ClientOptions options,
                                                         ConnectionHandler& handler,
                                                         PacketSender sender);

  // Connection ids a server hands out; the endpoint routes packets by them.
  using ConnectionIdListener = std::function<void(std::span<const std::uint8_t> id)>;

  struct ServerOptions {
    SocketAddress local;
    SocketAddress remote;
    ngtcp2_pkt_hd initial_header;  // of the client's first Initial packet
    gnutls_certificate_credentials_t credentials;
    ConnectionSettings settings;
    ConnectionIdListener on_id_issued;
    ConnectionIdListener on_id_retired;
    // Set when the Initial carried a valid Retry token: the id the client first chose,
    // and the token, which proves the client's address.
    std::optional<ngtcp2_cid> retry_original_dcid;
    Bytes retry_token;
    // Stateless reset tokens are derived from this secret and the connection id, so that
    // an endpoint restarted with the same secret can reset connections it no longer
    // knows. Empty: random tokens.
    Bytes stateless_reset_secret = {};
    // The first byte of every connection id this connection issues, so that the endpoints
    // sharing a port tell from a packet alone which of them owns it.
    std::optional<std::uint8_t> id_first_byte = std::nullopt;
  };

  static Result<std::unique_ptr<Connection>> make_server(ServerOptions options,
                                                         ConnectionHandler& handler,
                                                         PacketSender sender);

  // The connection's own first id, under which the endpoint first knows it.
  std::span<const std::uint8_t> source_id() const { return {scid_.data, scid_.datalen}; }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void receive_packet(std::span<const std::uint8_t> packet);
  void handle_expiry();
  // Writes every packet that congestion control and pacing allow now.
  void flush();
  // Monotonic deadline for handle_expiry(), or nullopt when nothing is due.
  std::optional<Clock::time_point> expiry() const;

  Result<std::int64_t> open_uni_stream();
  Result<std::int64_t> open_bidi_stream();
  void write_stream(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  // Resets both directions of a stream the application does not serve.
  void refuse_stream(std::int64_t stream_id, std::uint64_t app_error_code);

  // Largest DATAGRAM payload (prefix included) that fits the current path and the
  // peer's limit; 0 when the peer does not accept DATAGRAM frames.
  std::size_t max_datagram_payload() const;
  // Whether a datagram of this size (prefix included) fits the queue's bounds now.
  bool has_datagram_room(std::size_t size) const;
  // Waits for the congestion window. Without room it takes nothing and yields false;
  // a datagram once taken leaves unless it no longer fits the path (see below). The
  // datagram is copied, prefix and payload one after the other, into a buffer of the queue's.
  bool queue_datagram(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload);
  bool queue_datagram(std::span<const std::uint8_t> datagram) {
    return queue_datagram({}, datagram);
  }
  // Queued datagrams given up because the path shrank below their size after they
  // were taken: the only ones the connection discards.
  std::uint64_t datagrams_dropped_for_path() const { return datagrams_dropped_for_path_; }

  // A stream and bytes the peer ignores on it (an HTTP/3 reserved frame on the control
  // stream). ngtcp2 0.12 does not arm its probe timeout for packets that carry only
  // DATAGRAM frames, so when the tail of a flight of datagrams is lost nothing is ever
  // acknowledged or declared lost again and the congestion window stays full for good.
  // These bytes ride with the last datagrams of a burst, so that a lost tail is always
  // probed: of one burst a millisecond, and of every burst once half the window is in
  // flight (see probe_due). Without a probe stream datagrams go out unguarded.
  void set_tail_probe(std::int64_t stream_id, Bytes probe);
  // Bytes ever written to one of our streams, tail probes included; 0 for one unknown.
  std::uint64_t stream_bytes_written(std::int64_t stream_id) const;

  // The RTT estimate of loss recovery, smoothed; the initial guess before any sample.
  std::chrono::nanoseconds smoothed_rtt() const;

  // Application CONNECTION_CLOSE, best effort; idempotent.
  void close(std::uint64_t app_error_code, std::string_view reason);
  bool is_closed() const { return closed_; }

 private:
  struct OutgoingStream {
    StreamSendBuffer bytes;
    std::uint64_t sent = 0;
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;
  };

  Result<void> init_client(ClientOptions& options);
  Result<void> init_server(ServerOptions& options);
  void apply_common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  void size_tx_buffer();

  ngtcp2_path path();
  void fail(const Error& reason, std::optional<CloseError> to_send);
  void fail_from_library(int liberr);
  void send_close(const CloseError& error);
  void send_pending_close();
  std::map<std::int64_t, OutgoingStream>::iterator next_stream_to_write();
  void pop_datagram();
  // What flush() writes before it serves a deadline that has already passed.
  void write_burst();
  // One packet, or nullopt when nothing more can be written now. The last packet of a
  // burst carries the tail probe ahead of its datagrams.
  std::optional<ngtcp2_ssize> write_one_packet(ngtcp2_tstamp now, bool last_of_burst);
  // Queues the tail probe unless the probe stream already has bytes waiting or no probe is due.
  void queue_tail_probe(ngtcp2_tstamp now);
  bool probe_due(ngtcp2_tstamp now) const;
  bool half_window_in_flight() const;
  bool probe_waiting() const;
  ngtcp2_tstamp timestamp() const;

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_certificate(gnutls_session_t session);
  static ngtcp2_callbacks callbacks();

  // ngtcp2 callbacks
  static int on_handshake_completed(ngtcp2_conn*, void* self);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t length,
                                 void* self, void* stream_data);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                  std::uint64_t length, void* self, void* stream_data);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                             std::uint64_t app_error_code, void* self, void* stream_data);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t final_size,
                             std::uint64_t app_error_code, void* self, void* stream_data);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t max_data,
                                       void* self, void* stream_data);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data,
                              std::size_t length, void* self);
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* self);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t cid_length, void* self);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);
  static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);

  struct ConnDeleter {
    void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
  };

  ConnectionHandler& handler_;
  PacketSender sender_;
  ConnectionSettings settings_;
  SocketAddress local_;
  SocketAddress remote_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  CertificateVerifier verifier_;
  std::optional<CertificateRejection> rejection_;
  ConnectionIdListener on_id_issued_;
  ConnectionIdListener on_id_retired_;
  std::optional<std::uint8_t> id_first_byte_;
  ngtcp2_cid scid_{};
  tls::SessionHandle tls_;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  std::map<std::int64_t, OutgoingStream> streams_;
  std::deque<Bytes> datagrams_;
  // The buffers of datagrams sent, for the next ones queued.
  SpareBuffers spare_datagrams_;
  std::size_t datagram_bytes_ = 0;
  std::uint64_t datagrams_dropped_for_path_ = 0;
  BudgetCharge datagram_charge_;
  std::int64_t probe_stream_ = -1;
  Bytes probe_;
  // Probes wait this long after the last one while less than half the window is in flight.
  static constexpr ngtcp2_duration kProbeSpacing = NGTCP2_MILLISECONDS;
  std::optional<ngtcp2_tstamp> probed_at_;
  // The latest packet with frames to acknowledge had datagrams and nothing that arms the
  // probe timeout.
  bool tail_unguarded_ = false;
  Bytes reset_secret_;
  Bytes tx_buffer_;
  bool closed_ = false;
  bool stateless_reset_ = false;
  bool inside_ngtcp2_ = false;
  std::optional<CloseError> pending_close_;
  Bytes pending_reason_;
};

}  // namespace orvane::webtransport::quic
