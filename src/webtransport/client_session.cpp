/*
 * Runs the client side of one WebTransport session on a connected UDP socket. start() creates the
 * QUIC connection and spawns two coroutines: one feeds received packets to the connection, the
 * other serves its timeouts. The connection answers through the on_ handlers, which move stage_
 * from the handshake through the CONNECT exchange to Established, or to Closed with the reason in
 * failure_. After input or a timeout, after_io() flushes what the connection wants to send and
 * re-arms the timer. Callers wait on waiters_ and look at stage_, failure_ and received_ again
 * once woken, so a handler changes that state before it notifies.
 */
#include "webtransport/client_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <string>

#include "webtransport/certificate_check.h"
#include "webtransport/datagram_prefix.h"
#include "webtransport/qpack.h"
#include "webtransport/tls_client.h"
#include "webtransport/varint.h"

namespace orvane::webtransport {
namespace {

constexpr std::uint64_t kH3NoError = 0x100;
// Holds the largest possible UDP payload, so a receive does not truncate a packet.
constexpr std::size_t kReceiveBufferSize = 65536;

// Makes an awaited operation yield its error code as a value instead of throwing, which lets the
// loops below tell cancellation from real errors.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The low two bits of a QUIC stream id give its initiator and direction: 3, 7 and 11 match here,
// while 0, the client's first bidirectional stream, does not.
bool is_server_uni_stream(std::int64_t id) {
  return (id & 0x3) == 0x3;
}

quic::SocketAddress socket_address(const asio::ip::udp::endpoint& endpoint) {
  quic::SocketAddress address;
  std::memcpy(&address.storage, endpoint.data(), endpoint.size());
  address.length = static_cast<socklen_t>(endpoint.size());
  return address;
}

// The returned function owns copies of the pins or the host, so it does not depend on the
// references passed in. Pinned checks leave the host name out, and read the clock when the
// certificate is verified, not when the verifier is made.
quic::CertificateVerifier make_verifier(const CertificateCheck& check, const std::string& host) {
  if (const auto* pinned = std::get_if<PinnedCertificates>(&check)) {
    return [pins = *pinned](gnutls_session_t session) {
      return check_pinned_certificate(peer_leaf_certificate(session), pins,
                                      std::chrono::system_clock::now());
    };
  }
  return [host](gnutls_session_t session) { return check_standard_certificate(session, host); };
}

}  // namespace

// The timer takes its executor from endpoint_, since the parameter has already been moved from.
// This relies on endpoint_ being declared before timer_.
SessionState::SessionState(std::shared_ptr<EndpointState> endpoint, ParsedUrl url)
    : endpoint_(std::move(endpoint)),
      url_(std::move(url)),
      timer_(endpoint_->socket.get_executor()),
      receive_buffer_(kReceiveBufferSize) {}

SessionState::~SessionState() = default;

// The session must already be owned by a shared_ptr, because shared_from_this() is used below.
// Each error return comes before the coroutines are spawned, so a failed start leaves none
// running.
Result<void> SessionState::start(const asio::ip::udp::endpoint& server) {
  asio::error_code ec;
  // Connecting a UDP socket sends nothing; it fixes the peer and the route, so the local endpoint
  // read next is the concrete address used towards this server.
  endpoint_->socket.connect(server, ec);
  if (ec) return Error{"cannot reach the server: " + ec.message()};
  const auto local = endpoint_->socket.local_endpoint(ec);
  if (ec) return Error{"cannot read the local address: " + ec.message()};

  const ClientConfig& config = endpoint_->config;
  auto credentials = tls::make_client_credentials(config.certificate_check);
  if (!credentials) return credentials.error();
  credentials_ = std::move(credentials).value();

  // TLS server names cannot be IP literals, so the name is left empty for those, while the
  // verifier still gets the host. The credentials are passed as a raw pointer; credentials_ is
  // declared before connection_ and is therefore destroyed after it.
  quic::Connection::ClientOptions options{
      .local = socket_address(local),
      .remote = socket_address(server),
      .server_name = url_.host_is_ip_literal ? std::string() : url_.host,
      .credentials = credentials_.get(),
      .verifier = make_verifier(config.certificate_check, url_.host),
      .settings = {.idle_timeout = config.idle_timeout,
                   .keep_alive = config.keep_alive,
                   .handshake_timeout = config.connect_deadline,
                   .max_queued_datagram_bytes = kMaxQueuedDatagramBytes},
  };
  auto connection = quic::Connection::make_client(
      std::move(options), *this,
      [this](std::span<const std::uint8_t> packet) { send_packet(packet); });
  if (!connection) return connection.error();
  connection_ = std::move(connection).value();

  const auto executor = endpoint_->socket.get_executor();
  // The captured self keeps the session alive while the coroutine runs. Both loops end once stage_
  // is Closed, so a session that is merely dropped by its owner, without close(), stays alive
  // until it ends by itself.
  asio::co_spawn(
      executor, [self = shared_from_this()] { return self->read_packets(); }, asio::detached);
  asio::co_spawn(
      executor, [self = shared_from_this()] { return self->run_timer(); }, asio::detached);
  // Gives the connection its first chance to send and sets the first timeout; until then there is
  // nothing for the server to answer.
  after_io();
  return {};
}

asio::awaitable<Result<void>> SessionState::wait_established(
    std::chrono::steady_clock::time_point deadline) {
  const auto executor = endpoint_->socket.get_executor();
  // A wake-up may come for another reason, such as an early datagram, so the stage is tested again
  // each time. Timing out returns an error but does not close the session.
  while (stage_ == Stage::Handshaking || stage_ == Stage::AwaitingResponse) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Whole seconds of the configured limit, not the time waited: 1500 ms is reported as 1 s.
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(endpoint_->config.connect_deadline);
      co_return Error{stage_ == Stage::Handshaking
                          ? "timed out after " + std::to_string(seconds.count()) +
                                " s waiting for the QUIC handshake"
                          : "timed out after " + std::to_string(seconds.count()) +
                                " s waiting for the response to the WebTransport CONNECT"};
    }
    co_await waiters_.wait_until(executor, deadline);
  }
  if (stage_ == Stage::Established) co_return Result<void>();
  // Closed is the one stage left here, and each place that sets it fills failure_ first.
  co_return *failure_;
}

Result<void> SessionState::send_datagram(std::span<const std::uint8_t> payload) {
  if (stage_ != Stage::Established) return Error{"not connected"};
  const std::size_t limit = connection_->max_datagram_payload();
  // Until the peer's SETTINGS have arrived, the transport's limit alone decides.
  if (limit == 0 || (peer_settings_ && !peer_settings_->h3_datagram)) {
    return Error{"peer does not support datagrams"};
  }
  const auto session_id = static_cast<std::uint64_t>(connect_stream_);
  // The prefix counts towards the limit: stream 0 has quarter id 0, which takes one byte, so a
  // limit of 1200 leaves 1199 for the payload.
  if (varint_size(session_id / 4) + payload.size() > limit) {
    return Error{"datagram payload too large"};
  }
  connection_->queue_datagram(prefix_datagram(session_id, payload));
  schedule_flush();
  return {};
}

// Buffered datagrams are handed out before the failure, so what arrived before the end can still
// be read. The failure is copied, not consumed, and later calls return it again.
std::optional<Result<Bytes>> SessionState::try_receive_datagram() {
  if (!received_.empty()) {
    Bytes payload = std::move(received_.front());
    received_.pop_front();
    return Result<Bytes>(std::move(payload));
  }
  if (failure_) return Result<Bytes>(*failure_);
  return std::nullopt;
}

asio::awaitable<void> SessionState::wait_readable(std::chrono::steady_clock::time_point deadline) {
  if (!received_.empty() || failure_) co_return;
  // Waits once without a loop, so it can return with nothing to read; callers must try again and
  // be ready for an empty result.
  co_await waiters_.wait_until(endpoint_->socket.get_executor(), deadline);
}

// Can be repeated, and works when start() failed before making a connection. An earlier failure is
// kept as the reason.
void SessionState::close() {
  if (connection_ && stage_ != Stage::Closed) connection_->close(kH3NoError, "");
  if (!failure_) failure_ = Error{"not connected"};
  stage_ = Stage::Closed;
  stop_background_tasks();
  waiters_.notify_all();
}

// Wakes both loops by aborting their pending operations. Callers set stage_ to Closed first;
// run_timer() would otherwise take the abort for a re-arm and wait again.
void SessionState::stop_background_tasks() {
  asio::error_code ignored;
  endpoint_->socket.cancel(ignored);
  timer_.cancel();
}

// The first reason wins: once Closed, later calls change nothing, so handlers may report a second,
// less specific cause.
void SessionState::end(Error reason) {
  if (stage_ == Stage::Closed) return;
  failure_ = std::move(reason);
  stage_ = Stage::Closed;
  connection_->close(kH3NoError, "");
  stop_background_tasks();
  waiters_.notify_all();
}

void SessionState::on_handshake_completed() {
  stage_ = Stage::AwaitingResponse;
  // The control stream must be the first unidirectional stream and the CONNECT
  // the first bidirectional one: servers reject sessions that start otherwise.
  auto control = connection_->open_uni_stream();
  auto request = connection_->open_bidi_stream();
  if (!control || !request) {
    end(!control ? control.error() : request.error());
    return;
  }
  connection_->write_stream(control.value(), encode_control_stream_start(client_settings()), false);
  connect_stream_ = request.value();
  auto headers = qpack_encode(webtransport_connect_headers(url_.authority, url_.path));
  if (!headers) {
    end(headers.error());
    return;
  }
  // The stream is left open because it carries the session's capsules and its end means the end of
  // the session.
  connection_->write_stream(connect_stream_, encode_frame(kFrameHeaders, headers.value()), false);
}

void SessionState::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                  bool fin) {
  if (stage_ == Stage::Closed) return;
  if (stream_id == connect_stream_) {
    connect_frames_.feed(data);
    // One chunk may complete several frames, and handling any of them may end the session.
    while (stage_ != Stage::Closed) {
      auto frame = connect_frames_.next();
      if (!frame) break;
      on_connect_stream_frame(*frame);
    }
    if (connect_frames_.failed()) end(Error{"malformed HTTP/3 frame on the CONNECT stream"});
    // Comes after the frames, so a close capsule that arrived together with the stream's end
    // supplies the reason instead.
    if (fin) end(Error{"the server closed the CONNECT stream"});
    return;
  }
  if (is_server_uni_stream(stream_id)) {
    // The first data on a stream creates its reader, which keeps partial input between calls until
    // on_stream_closed() erases it.
    UniStreamReader& reader = peer_streams_[stream_id];
    reader.feed(data);
    if (!peer_settings_) {
      if (const auto& settings = reader.settings()) peer_settings_ = peer_settings_from(*settings);
    }
  }
}

void SessionState::on_connect_stream_frame(const H3Frame& frame) {
  // Frames other than HEADERS and DATA are passed over while waiting. Once a 200 sets Established,
  // later frames from the same chunk already take the capsule path.
  if (stage_ == Stage::AwaitingResponse) {
    if (frame.type == kFrameHeaders) {
      on_response_headers(frame.payload);
    } else if (frame.type == kFrameData) {
      end(Error{"the server sent data before its response to the WebTransport CONNECT"});
    }
    return;
  }
  if (frame.type != kFrameData) return;
  // Capsules need not line up with DATA frames, so the reader carries an incomplete one over to
  // the next frame.
  capsules_.feed(frame.payload);
  while (auto capsule = capsules_.next()) {
    if (capsule->type != kCapsuleCloseWebTransportSession) continue;
    const auto close = parse_close_session(capsule->value);
    std::string text = "the server closed the WebTransport session";
    // A close capsule that cannot be parsed still ends the session, just without details. Code 7
    // with reason "bye" gives "... session with code 7: bye".
    if (close) {
      text += " with code " + std::to_string(close->code);
      if (!close->reason.empty()) text += ": " + close->reason;
    }
    end(Error{text});
    return;
  }
  if (capsules_.failed()) end(Error{"malformed capsule on the CONNECT stream"});
}

void SessionState::on_response_headers(std::span<const std::uint8_t> field_section) {
  auto fields = qpack_decode(field_section);
  if (!fields) {
    end(Error{"cannot decode the response to the WebTransport CONNECT: " + fields.error().text()});
    return;
  }
  std::string status;
  for (const HeaderField& field : fields.value()) {
    if (field.name == ":status") status = field.value;
  }
  if (status != "200") {
    end(Error{status.empty()
                  ? "the response to the WebTransport CONNECT has no status"
                  : "the server answered the WebTransport CONNECT with status " + status});
    return;
  }
  stage_ = Stage::Established;
  waiters_.notify_all();
}

void SessionState::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) {
  if (stream_id != connect_stream_) return;
  end(Error{"the server reset the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

// Erasing an id that has no reader does nothing. If a fin or reset has already ended the session,
// end() keeps that earlier reason.
void SessionState::on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) {
  peer_streams_.erase(stream_id);
  if (stream_id != connect_stream_) return;
  end(Error{"the server closed the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

void SessionState::on_datagram(std::span<const std::uint8_t> payload) {
  const auto split = split_datagram_prefix(payload);
  // Until the CONNECT stream exists only the first bidirectional stream can be meant.
  const std::uint64_t session_id = connect_stream_ < 0 ? 0 : connect_stream_;
  // The stage is not checked: a datagram may overtake the CONNECT response, and is then buffered
  // until the caller reads it.
  if (!split || split->first != session_id) return;
  // When the buffer is full the new datagram is dropped and the older ones stay.
  if (received_.size() >= kMaxBufferedDatagrams) return;
  received_.emplace_back(split->second.begin(), split->second.end());
  waiters_.notify_all();
}

// Ends the session as end() does, but without asking the connection to close. read_packets() also
// uses it for socket errors.
void SessionState::on_connection_closed(const Error& reason) {
  if (stage_ == Stage::Closed) return;
  failure_ = reason;
  stage_ = Stage::Closed;
  stop_background_tasks();
  waiters_.notify_all();
}

asio::awaitable<void> SessionState::read_packets() {
  auto& socket = endpoint_->socket;
  while (stage_ != Stage::Closed) {
    auto [ec, length] = co_await socket.async_receive(asio::buffer(receive_buffer_), kTuple);
    // The session may have been closed while this coroutine was suspended, even if the receive
    // itself succeeded.
    if (stage_ == Stage::Closed || ec == asio::error::operation_aborted) break;
    if (ec == asio::error::connection_refused) {
      // ICMP unreachable: decisive while connecting, transient noise afterwards.
      if (stage_ == Stage::Handshaking) {
        on_connection_closed(Error{"connection refused: nothing listens on the server's port"});
      }
      continue;
    }
    if (ec) {
      on_connection_closed(Error{"socket error: " + ec.message()});
      break;
    }
    connection_->receive_packet({receive_buffer_.data(), length});
    // Take whatever else has arrived before answering, so acknowledgements and
    // data leave in as few packets as possible.
    while (stage_ != Stage::Closed) {
      // Relies on the socket being non-blocking: the error for having no more data ends this loop,
      // whereas a blocking receive would stall the whole thread. The stage is tested each round
      // because a packet's handlers may close the session.
      length = socket.receive(asio::buffer(receive_buffer_), 0, ec);
      if (ec) break;
      connection_->receive_packet({receive_buffer_.data(), length});
    }
    after_io();
  }
}

asio::awaitable<void> SessionState::run_timer() {
  while (stage_ != Stage::Closed) {
    auto [ec] = co_await timer_.async_wait(kTuple);
    if (stage_ == Stage::Closed) break;
    if (ec == asio::error::operation_aborted) continue;  // re-armed
    connection_->handle_expiry();
    after_io();
  }
}

void SessionState::after_io() {
  if (stage_ == Stage::Closed) return;
  // Flushing comes first because sending can change the connection's next deadline.
  connection_->flush();
  rearm_timer();
}

void SessionState::rearm_timer() {
  // With no deadline pending, the farthest time point keeps run_timer() suspended. An unchanged
  // deadline is left alone, since setting it would abort the pending wait for nothing.
  const auto due = connection_->expiry().value_or(std::chrono::steady_clock::time_point::max());
  if (due != timer_.expiry()) timer_.expires_at(due);
}

// Three sends in a row post one flush. The weak pointer keeps a pending flush from prolonging the
// session's life.
void SessionState::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  // Datagrams sent in one burst leave together, packed into as few packets as fit.
  asio::post(endpoint_->socket.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before flushing, so a datagram queued from then on posts a new flush.
      self->flush_scheduled_ = false;
      self->after_io();
    }
  });
}

void SessionState::send_packet(std::span<const std::uint8_t> packet) {
  asio::error_code ec;
  // A full send buffer or an ICMP error loses this packet; QUIC recovers it.
  endpoint_->socket.send(asio::buffer(packet.data(), packet.size()), 0, ec);
}

}  // namespace orvane::webtransport
