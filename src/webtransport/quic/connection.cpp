#include "webtransport/quic/connection.h"
#include "webtransport/quic/connection_id.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cassert>
#include <string>

#include "webtransport/quic/stateless_reset.h"
#include "webtransport/tls/client.h"
#include "webtransport/tls/server.h"

namespace orvane::webtransport::quic {
namespace {

constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
// Short header: flags, packet number (at most 4 bytes) and the AEAD tag.
constexpr std::size_t kShortHeaderOverhead = 1 + 4 + 16;
// DATAGRAM frame with length: type byte and a length of up to 2 bytes (< 16384).
constexpr std::size_t kDatagramFrameOverhead = 1 + 2;
// The room of sent datagrams' buffers kept for the next ones: a few dozen full datagrams,
// what one burst of sends typically queues.
constexpr std::size_t kSpareDatagramRoom = 64 * 1024;

void random_bytes(std::uint8_t* dest, std::size_t length) {
  // gnutls_rnd only fails when the library is unusable; then nothing else works either.
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

std::string peer_close_text(const CloseError& error) {
  std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  std::string text = is_application_error(error)
                         ? "connection closed by peer with application error "
                         : "connection closed by peer with transport error ";
  text += std::to_string(error.error_code);
  if (!reason.empty()) text += ": " + reason;
  return text;
}

std::string tls_alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return "TLS handshake failed: alert " + std::to_string(alert) +
         (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

Connection& self_of(void* user_data) {
  return *static_cast<Connection*>(user_data);
}

}  // namespace

Connection::Connection(ConstructionKey, ConnectionHandler& handler, PacketSender sender,
                       ConnectionSettings settings)
    : handler_(handler),
      sender_(std::move(sender)),
      settings_(settings),
      spare_datagrams_(kSpareDatagramRoom, settings_.budget),
      datagram_charge_(settings_.budget) {}

Connection::~Connection() = default;

ngtcp2_tstamp Connection::timestamp() const {
  const Clock::time_point now = settings_.now ? settings_.now() : Clock::now();
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

Result<std::unique_ptr<Connection>> Connection::make_client(ClientOptions options,
                                                            ConnectionHandler& handler,
                                                            PacketSender sender) {
  auto connection =
      std::make_unique<Connection>(ConstructionKey{}, handler, std::move(sender), options.settings);
  if (auto initialised = connection->init_client(options); !initialised) {
    return initialised.error();
  }
  return connection;
}

ngtcp2_callbacks Connection::callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.recv_datagram = on_recv_datagram;
  cb.recv_stateless_reset = on_recv_stateless_reset;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.rand = on_rand;
  return cb;
}

Result<void> Connection::init_client(ClientOptions& options) {
  local_ = options.local;
  remote_ = options.remote;
  verifier_ = std::move(options.verifier);
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;

  ngtcp2_cid dcid{};
  scid_.datalen = kConnectionIdLength;
  random_bytes(scid_.data, scid_.datalen);
  dcid.datalen = kConnectionIdLength + 2;
  random_bytes(dcid.data, dcid.datalen);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  apply_common_settings(settings, params);
  // Acknowledge every packet at the flush that follows its read, instead of waiting for a
  // second one or an eighth of the RTT. In a request and reply, the acknowledgement of the
  // reply then leaves while the application is still taking it: the peer starts waking
  // sooner (on a virtual machine that wake is most of a loopback round trip), and our
  // next send no longer queues behind that acknowledgement's system call. A burst read
  // in one batch is still acknowledged once.
  settings.ack_thresh = 1;
  params.initial_max_streams_bidi = 0;

  const ngtcp2_callbacks cb = callbacks();
  ngtcp2_path initial_path = path();
  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid_, &initial_path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return Error{std::string("cannot create the QUIC connection: ") + ngtcp2_strerror(rv)};
  }
  conn_.reset(raw);

  auto session = tls::make_client_session(options.credentials, options.server_name, &conn_ref_,
                                          verify_certificate);
  if (!session) return session.error();
  tls_ = std::move(session).value();
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_.get(),
                                     static_cast<ngtcp2_duration>(settings_.keep_alive.count()));
  size_tx_buffer();
  return {};
}

void Connection::apply_common_settings(ngtcp2_settings& settings,
                                       ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(settings_.handshake_timeout.count());
  settings.max_window = 8 * settings_.connection_window;
  settings.max_stream_window = 8 * settings_.stream_window;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = settings_.stream_window;
  params.initial_max_stream_data_bidi_remote = settings_.stream_window;
  params.initial_max_stream_data_uni = settings_.stream_window;
  params.initial_max_data = settings_.connection_window;
  // The peer's control, QPACK and GREASE streams.
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count());
  params.max_datagram_frame_size = kMaxDatagramFrameSize;
}

Result<std::unique_ptr<Connection>> Connection::make_server(ServerOptions options,
                                                            ConnectionHandler& handler,
                                                            PacketSender sender) {
  auto connection =
      std::make_unique<Connection>(ConstructionKey{}, handler, std::move(sender), options.settings);
  if (auto initialised = connection->init_server(options); !initialised) {
    return initialised.error();
  }
  return connection;
}

Result<void> Connection::init_server(ServerOptions& options) {
  local_ = options.local;
  remote_ = options.remote;
  on_id_issued_ = std::move(options.on_id_issued);
  on_id_retired_ = std::move(options.on_id_retired);
  reset_secret_ = std::move(options.stateless_reset_secret);
  id_first_byte_ = options.id_first_byte;
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  scid_.datalen = kConnectionIdLength;
  random_bytes(scid_.data, scid_.datalen);
  if (id_first_byte_) scid_.data[0] = *id_first_byte_;

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  apply_common_settings(settings, params);
  // Only a verified Retry token is handed to ngtcp2: it counts as a validated address
  // and lifts the anti-amplification limit.
  // The CONNECT and the client's own streams, which are refused.
  params.initial_max_streams_bidi = 16;
  params.disable_active_migration = 1;
  params.original_dcid = options.initial_header.dcid;
  if (options.retry_original_dcid) {
    // The client's first id is in the token; the id it now uses is the one the Retry gave.
    params.original_dcid = *options.retry_original_dcid;
    params.retry_scid = options.initial_header.dcid;
    params.retry_scid_present = 1;
    settings.token = {options.retry_token.data(), options.retry_token.size()};
  }
  params.stateless_reset_token_present = 1;
  make_reset_token(reset_secret_, scid_, params.stateless_reset_token);

  ngtcp2_callbacks cb = callbacks();
  cb.client_initial = nullptr;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_retry = nullptr;
  cb.remove_connection_id = on_remove_connection_id;
  ngtcp2_path initial_path = path();
  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_server_new(&raw, &options.initial_header.scid, &scid_, &initial_path,
                                      options.initial_header.version, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    return Error{std::string("cannot create the QUIC connection: ") + ngtcp2_strerror(rv)};
  }
  conn_.reset(raw);

  auto session = tls::make_server_session(options.credentials, &conn_ref_);
  if (!session) return session.error();
  tls_ = std::move(session).value();
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  size_tx_buffer();
  return {};
}

ngtcp2_path Connection::path() {
  return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_.storage), local_.length},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_.storage), remote_.length},
                     nullptr};
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_.get();
}

int Connection::verify_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& self = *static_cast<Connection*>(ref->user_data);
  if (!self.verifier_) return 0;
  self.rejection_ = self.verifier_(session);
  return self.rejection_ ? -1 : 0;
}

void Connection::receive_packet(std::span<const std::uint8_t> packet) {
  if (closed_) return;
  const ngtcp2_path current = path();
  const ngtcp2_pkt_info info{};
  inside_ngtcp2_ = true;
  const int rv =
      ngtcp2_conn_read_pkt(conn_.get(), &current, &info, packet.data(), packet.size(), timestamp());
  inside_ngtcp2_ = false;
  send_pending_close();
  if (rv == 0 || closed_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      fail(Error{stateless_reset_ ? "connection reset by the server (stateless reset)"
                                  : peer_close_text(received_close_error(conn_.get()))},
           std::nullopt);
      return;
    case NGTCP2_ERR_CRYPTO: {
      CloseError error = close_error_default();
      if (rejection_) {
        set_tls_alert(error, rejection_->alert);
        fail(Error{rejection_->reason}, error);
      } else {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
        set_tls_alert(error, alert);
        fail(Error{tls_alert_text(alert)}, error);
      }
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      fail(Error{"the server does not support QUIC version 1"}, std::nullopt);
      return;
    case NGTCP2_ERR_DROP_CONN:
      fail(Error{"the connection was dropped"}, std::nullopt);
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    default:
      fail_from_library(rv);
  }
}

void Connection::handle_expiry() {
  if (closed_) return;
  inside_ngtcp2_ = true;
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), timestamp());
  inside_ngtcp2_ = false;
  send_pending_close();
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(
        Error{
            "idle timeout: nothing heard from the peer for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_timeout).count()) +
            " s"},
        std::nullopt);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(Error{"QUIC handshake timed out"}, std::nullopt);
  } else {
    fail_from_library(rv);
  }
}

std::optional<Clock::time_point> Connection::expiry() const {
  if (closed_) return std::nullopt;
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_.get());
  if (at == UINT64_MAX) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(at));
}

void Connection::fail(const Error& reason, std::optional<CloseError> to_send) {
  if (closed_) return;
  if (to_send) send_close(*to_send);
  closed_ = true;
  handler_.on_connection_closed(reason);
}

void Connection::fail_from_library(int liberr) {
  CloseError error = close_error_default();
  set_library_error(error, liberr);
  fail(Error{std::string("QUIC error: ") + ngtcp2_strerror(liberr)}, error);
}

void Connection::send_close(const CloseError& error) {
  // ngtcp2 forbids writing a CONNECTION_CLOSE from its own callbacks: a close
  // decided there leaves once ngtcp2 has returned.
  if (inside_ngtcp2_) {
    if (!pending_close_) {
      // The reason is only pointed to: keep a copy of its bytes until it is sent.
      pending_reason_.assign(error.reason, error.reason + error.reasonlen);
      pending_close_ = error;
      pending_close_->reason = pending_reason_.data();
    }
    return;
  }
  if (ngtcp2_conn_is_in_closing_period(conn_.get()) ||
      ngtcp2_conn_is_in_draining_period(conn_.get())) {
    return;
  }
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_.get(), &storage.path, &info, tx_buffer_.data(), tx_buffer_.size(), &error, timestamp());
  if (n > 0) sender_({tx_buffer_.data(), static_cast<std::size_t>(n)});
}

void Connection::send_pending_close() {
  if (!pending_close_) return;
  const CloseError error = *pending_close_;
  pending_close_.reset();
  send_close(error);
}

std::chrono::nanoseconds Connection::smoothed_rtt() const {
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return std::chrono::nanoseconds(stat.smoothed_rtt);
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
  if (closed_) return;
  CloseError error = close_error_default();
  set_application_error(error, app_error_code, reason);
  send_close(error);
  closed_ = true;
}

Result<std::int64_t> Connection::open_uni_stream() {
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr); rv != 0) {
    return Error{std::string("cannot open a stream: ") + ngtcp2_strerror(rv)};
  }
  return id;
}

Result<std::int64_t> Connection::open_bidi_stream() {
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr); rv != 0) {
    return Error{std::string("cannot open a stream: ") + ngtcp2_strerror(rv)};
  }
  return id;
}

void Connection::size_tx_buffer() {
  tx_buffer_.resize(ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()));
  // The stream buffers keep every STREAM frame within three vectors only up to this size.
  assert(tx_buffer_.size() <= StreamSendBuffer::kSpanBound);
}

void Connection::write_stream(std::int64_t stream_id, std::span<const std::uint8_t> data,
                              bool fin) {
  OutgoingStream& stream = streams_[stream_id];
  if (stream.fin) return;
  stream.bytes.append(data);
  stream.fin = fin;
}

void Connection::refuse_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
  streams_.erase(stream_id);
  ngtcp2_conn_shutdown_stream(conn_.get(), stream_id, app_error_code);
}

std::size_t Connection::max_datagram_payload() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  const std::size_t dcid_length = ngtcp2_conn_get_dcid(conn_.get())->datalen;
  const std::size_t path_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get());
  const std::size_t overhead = kShortHeaderOverhead + dcid_length + kDatagramFrameOverhead;
  const std::size_t by_path = path_size > overhead ? path_size - overhead : 0;
  const std::size_t by_peer = remote->max_datagram_frame_size > kDatagramFrameOverhead
                                  ? remote->max_datagram_frame_size - kDatagramFrameOverhead
                                  : 0;
  return std::min(by_path, by_peer);
}

bool Connection::has_datagram_room(std::size_t size) const {
  return datagrams_.size() < settings_.max_queued_datagrams &&
         datagram_bytes_ + size <= settings_.max_queued_datagram_bytes;
}

bool Connection::queue_datagram(std::span<const std::uint8_t> prefix,
                                std::span<const std::uint8_t> payload) {
  const std::size_t size = prefix.size() + payload.size();
  if (!has_datagram_room(size) || !datagram_charge_.add(size)) return false;
  Bytes datagram = spare_datagrams_.take();
  datagram.reserve(size);
  datagram.insert(datagram.end(), prefix.begin(), prefix.end());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  datagram_bytes_ += size;
  datagrams_.push_back(std::move(datagram));
  return true;
}

void Connection::pop_datagram() {
  datagram_bytes_ -= datagrams_.front().size();
  datagram_charge_.remove(datagrams_.front().size());
  spare_datagrams_.give(std::move(datagrams_.front()));
  datagrams_.pop_front();
}

void Connection::set_tail_probe(std::int64_t stream_id, Bytes probe) {
  probe_stream_ = stream_id;
  probe_ = std::move(probe);
}

std::uint64_t Connection::stream_bytes_written(std::int64_t stream_id) const {
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? 0 : found->second.bytes.end();
}

bool Connection::probe_waiting() const {
  const auto found = streams_.find(probe_stream_);
  return found != streams_.end() && !found->second.blocked &&
         found->second.sent < found->second.bytes.end();
}

// A datagram that is lost unseen stays counted in flight until a later packet that the probe
// timeout guards is acknowledged, which declares it lost. So a probe at most every so often
// frees what lost datagrams hold, unless they may come to fill the window first: once half the
// window is in flight, every burst is probed. Each probe costs the peer a stream frame to take,
// a good part of a small datagram's work for it.
bool Connection::probe_due(ngtcp2_tstamp now) const {
  return !probed_at_ || now - *probed_at_ >= kProbeSpacing || half_window_in_flight();
}

bool Connection::half_window_in_flight() const {
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return 2 * stat.bytes_in_flight >= stat.cwnd;
}

void Connection::queue_tail_probe(ngtcp2_tstamp now) {
  if (probe_stream_ < 0) return;
  const OutgoingStream& stream = streams_[probe_stream_];
  // Bytes already waiting on the stream guard the packet as well as a probe would.
  if (stream.sent < stream.bytes.end() || stream.fin) return;
  if (!probe_due(now)) return;
  write_stream(probe_stream_, probe_, false);
  probed_at_ = now;
}

std::map<std::int64_t, Connection::OutgoingStream>::iterator Connection::next_stream_to_write() {
  return std::find_if(streams_.begin(), streams_.end(), [](const auto& entry) {
    const OutgoingStream& stream = entry.second;
    return !stream.blocked &&
           (stream.sent < stream.bytes.end() || (stream.fin && !stream.fin_sent));
  });
}

std::optional<ngtcp2_ssize> Connection::write_one_packet(ngtcp2_tstamp now, bool last_of_burst) {
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  bool carries_datagram = false;
  bool carries_stream = false;
  // The last packet a burst may send takes the probe first, so that a datagram that
  // fills it cannot push the probe into a packet the window no longer allows.
  if (last_of_burst && !datagrams_.empty()) queue_tail_probe(now);
  const auto written = [&](ngtcp2_ssize n) -> std::optional<ngtcp2_ssize> {
    if (n <= 0) return std::nullopt;
    if (carries_datagram || carries_stream) tail_unguarded_ = carries_datagram && !carries_stream;
    return n;
  };
  for (;;) {
    if (const auto next = next_stream_to_write(); next != streams_.end()) {
      const std::int64_t id = next->first;
      OutgoingStream* stream = &next->second;
      std::array<ngtcp2_vec, 16> vecs{};
      const std::size_t count = stream->bytes.gather(stream->sent, vecs);
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize accepted = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          conn_.get(), &storage.path, &info, tx_buffer_.data(), tx_buffer_.size(), &accepted, flags,
          id, vecs.data(), count, now);
      if (accepted >= 0) {
        stream->sent += static_cast<std::uint64_t>(accepted);
        if (stream->fin && stream->sent == stream->bytes.end()) stream->fin_sent = true;
        carries_stream = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Nothing more goes out, but frames already sent may still be retransmitted
        // from these chunks: they are freed when the stream closes.
        stream->sent = stream->bytes.end();
        stream->fin_sent = true;
        if (id == probe_stream_) probe_stream_ = -1;
        continue;
      }
      if (n < 0) {
        fail_from_library(static_cast<int>(n));
        return std::nullopt;
      }
      return written(n);
    }

    if (!datagrams_.empty()) {
      Bytes& front = datagrams_.front();
      // Sizes are checked when a datagram is queued; one that no longer fits the path
      // would otherwise block the queue for good.
      if (front.size() > max_datagram_payload()) {
        pop_datagram();
        ++datagrams_dropped_for_path_;
        continue;
      }
      // The queue runs dry with this datagram, which ends the burst: the probe goes first
      // into the same packet, or ahead of the datagram into the next one.
      if (datagrams_.size() == 1 && !carries_stream && !probe_waiting()) {
        queue_tail_probe(now);
        if (probe_waiting()) continue;
      }
      ngtcp2_vec vec{front.data(), front.size()};
      int accepted = 0;
      const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(
          conn_.get(), &storage.path, &info, tx_buffer_.data(), tx_buffer_.size(), &accepted,
          NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
      if (accepted != 0) {
        pop_datagram();
        carries_datagram = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        fail_from_library(static_cast<int>(n));
        return std::nullopt;
      }
      if (n == 0) return std::nullopt;  // congestion window or pacing
      return written(n);
    }

    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_.get(), &storage.path, &info, tx_buffer_.data(),
                                  tx_buffer_.size(), nullptr, 0, -1, nullptr, 0, now);
    if (n < 0) {
      fail_from_library(static_cast<int>(n));
      return std::nullopt;
    }
    return written(n);
  }
}

// Every burst sets the pacing deadline of the next packet, its packets' length at the pacing
// rate after the burst began, and that has mostly passed by the time the burst is written.
// Left to the owner's timer, it would cost every burst an arming of the timer and a turn of
// the owner's loop, only to find nothing to send; so it is served here, and what it frees
// leaves with the burst. Twice at most: whatever is still due then is left to the timer.
void Connection::flush() {
  write_burst();
  for (int round = 0; round < 2 && !closed_; ++round) {
    const ngtcp2_tstamp due = ngtcp2_conn_get_expiry(conn_.get());
    if (due == UINT64_MAX || due > timestamp()) return;
    handle_expiry();
    write_burst();
  }
}

void Connection::write_burst() {
  if (closed_) return;
  const ngtcp2_tstamp now = timestamp();
  const std::size_t packet_size = tx_buffer_.size();
  const std::size_t burst =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_.get()) / packet_size);
  const std::size_t queued_before = datagrams_.size();
  for (std::size_t packets = 0; packets < burst; ++packets) {
    // Either this packet may leave the window too small for another one, or the burst
    // ends with it.
    const bool last_of_burst =
        packets + 1 == burst || ngtcp2_conn_get_cwnd_left(conn_.get()) < 2 * packet_size;
    const auto written = write_one_packet(now, last_of_burst);
    if (!written || closed_) break;
    sender_({tx_buffer_.data(), static_cast<std::size_t>(*written)});
  }
  // A burst that still ended on bare datagrams (a probe that did not fit beside the last
  // one) gets the probe in a packet of its own while the window allows it, if one is due.
  // An older tail left bare while probes were spaced waits for the next burst's probe,
  // unless half the window is in flight: otherwise the next flush that fell after the spacing
  // (an acknowledgement's, mostly) would send the probe alone, a packet more for nothing.
  const bool wrote_datagrams = datagrams_.size() < queued_before;
  if (!closed_ && tail_unguarded_ && ngtcp2_conn_get_cwnd_left(conn_.get()) > 0 &&
      (wrote_datagrams || half_window_in_flight())) {
    queue_tail_probe(now);
    if (probe_waiting()) {
      if (const auto written = write_one_packet(now, false); written && !closed_) {
        sender_({tx_buffer_.data(), static_cast<std::size_t>(*written)});
      }
    }
  }
  // Pacing starts with the handshake done: until the first RTT sample ngtcp2 paces
  // with its 333 ms initial estimate, which held the client's Finished ~20 ms.
  if (!closed_ && ngtcp2_conn_get_handshake_completed(conn_.get())) {
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
  }
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* self) {
  self_of(self).handler_.on_handshake_completed();
  return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t length,
                                    void* self, void*) {
  self_of(self).handler_.on_stream_data(stream_id, {data, length},
                                        (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
  ngtcp2_conn_extend_max_offset(conn, length);
  return 0;
}

int Connection::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                     std::uint64_t length, void* self, void*) {
  auto& streams = self_of(self).streams_;
  const auto found = streams.find(stream_id);
  if (found == streams.end()) return 0;
  OutgoingStream& stream = found->second;
  const std::uint64_t acked = offset + length;
  self_of(self).handler_.on_stream_acked(stream_id, acked);
  stream.bytes.release_below(acked);
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                std::uint64_t app_error_code, void* self, void*) {
  auto& connection = self_of(self);
  connection.streams_.erase(stream_id);
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && !ngtcp2_is_bidi_stream(stream_id)) {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  const bool has_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  connection.handler_.on_stream_closed(stream_id, has_code ? app_error_code : 0);
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                std::uint64_t app_error_code, void* self, void*) {
  self_of(self).handler_.on_stream_reset(stream_id, app_error_code);
  return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                          void* self, void*) {
  auto& streams = self_of(self).streams_;
  if (const auto found = streams.find(stream_id); found != streams.end()) {
    found->second.blocked = false;
  }
  return 0;
}

int Connection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                 std::size_t length, void* self) {
  self_of(self).handler_.on_datagram({data, length});
  return 0;
}

int Connection::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                        void* self) {
  self_of(self).stateless_reset_ = true;
  return 0;
}

int Connection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t cid_length, void* self) {
  auto& connection = self_of(self);
  cid->datalen = cid_length;
  random_bytes(cid->data, cid_length);
  if (connection.id_first_byte_ && cid_length > 0) cid->data[0] = *connection.id_first_byte_;
  make_reset_token(connection.reset_secret_, *cid, token);
  if (auto& issued = connection.on_id_issued_) issued({cid->data, cid->datalen});
  return 0;
}

int Connection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* self) {
  if (auto& retired = self_of(self).on_id_retired_) retired({cid->data, cid->datalen});
  return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  random_bytes(dest, length);
}

}  // namespace orvane::webtransport::quic
