/*
 * Runs the client end of a WebTransport session over one connected UDP socket. start() builds the
 * QUIC connection and spawns the packet reader and the timer; the finished handshake then triggers
 * the control stream and the CONNECT, and a 200 answer establishes the session. Incoming packets
 * go from read_packets() into the connection, which calls back into the stream handlers here;
 * outgoing ones come back through send_packet(). stage_ ties it together: handlers and loops check
 * it, and once it is Closed the first recorded failure stands.
 */
#include "webtransport/session/client_session.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <variant>

#include "webtransport/h3/qpack.h"
#include "webtransport/session/task_failure.h"
#include "webtransport/tls/certificate_check.h"
#include "webtransport/tls/client.h"
#include "webtransport/trust_roots.h"
#include "webtransport/udp/socket_address.h"

namespace orvane::webtransport {
namespace {

// Datagrams a receiving system call takes; with the kernel's receive offload each may be a
// run of many packets.
constexpr std::size_t kReceiveBatch = 2;

// Errors come back as a value instead of an exception, so a cancelled wait ends the read loop
// quietly rather than surfacing as a reader failure.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The low bit of a QUIC stream id marks the server as initiator and the next bit marks one
// direction: 3, 7 and 11 match, while 0 (client, bidirectional) and 1 (server, bidirectional) do
// not.
bool is_server_uni_stream(std::int64_t id) {
  return (id & 0x3) == 0x3;
}

quic::CertificateVerifier make_verifier(const CertificateCheck& check, const std::string& host) {
  if (const auto* pinned = std::get_if<PinnedCertificates>(&check)) {
    // The pins are copied into the closure, so the verifier does not refer back to the
    // configuration. The clock is read at each check, not when the verifier is made.
    return [pins = *pinned](gnutls_session_t session) {
      return check_pinned_certificate(peer_leaf_certificate(session), pins,
                                      std::chrono::system_clock::now());
    };
  }
  return [host](gnutls_session_t session) { return check_standard_certificate(session, host); };
}

}  // namespace

// The base is initialised before the members, so the executor is read from endpoint before
// endpoint_ takes the pointer.
SessionState::SessionState(std::shared_ptr<EndpointState> endpoint, ParsedUrl url)
    : SessionCore(endpoint->socket.get_executor()),
      endpoint_(std::move(endpoint)),
      url_(std::move(url)) {}

SessionState::~SessionState() = default;

Result<void> SessionState::start(const asio::ip::udp::endpoint& server) {
  asio::error_code ec;
  // Connecting a UDP socket sends nothing. It fixes the peer, gives local_endpoint() a concrete
  // address, and lets ICMP errors come back as connection_refused, which read_packets() depends
  // on.
  endpoint_->socket.connect(server, ec);
  if (ec) return Error{"cannot reach the server: " + ec.message()};
  const auto local = endpoint_->socket.local_endpoint(ec);
  if (ec) return Error{"cannot read the local address: " + ec.message()};

  const ClientConfig& config = endpoint_->config;
  // Both must exist before the first flush and read: send_packet(), hold_packets() and
  // read_packets() dereference them unchecked.
  writer_.emplace(endpoint_->socket.native_handle(), config.send_batching);
  reader_.emplace(endpoint_->socket.native_handle(), kReceiveBatch);
  const auto* standard = std::get_if<StandardValidation>(&config.certificate_check);
  if (standard && config.trust_roots) {
    auto shared = config.trust_roots->credentials_for(*standard);
    if (!shared) return shared.error();
    credentials_ = std::move(shared).value();
  } else {
    auto credentials = tls::make_client_credentials(config.certificate_check);
    if (!credentials) return credentials.error();
    credentials_ =
        std::shared_ptr<gnutls_certificate_credentials_st>(std::move(credentials).value());
  }

  // The TLS server name may only be a DNS name, so it stays empty for an IP literal, while the
  // verifier still gets the host. The connection receives a raw credentials pointer; credentials_
  // keeps the object alive.
  quic::Connection::ClientOptions options{
      .local = to_socket_address(local),
      .remote = to_socket_address(server),
      .server_name = url_.host_is_ip_literal ? std::string() : url_.host,
      .credentials = credentials_.get(),
      .verifier = make_verifier(config.certificate_check, url_.host),
      .settings = {.idle_timeout = config.idle_timeout,
                   .keep_alive = config.keep_alive,
                   .handshake_timeout = config.connect_deadline,
                   .max_queued_datagram_bytes = kMaxQueuedDatagramBytes,
                   .max_queued_datagrams = kMaxQueuedDatagrams},
  };
  // The callback captures plain this because the session owns the connection; a shared pointer
  // here would form a cycle and keep both alive.
  auto connection = quic::Connection::make_client(
      std::move(options), *this,
      [this](std::span<const std::uint8_t> packet) { send_packet(packet); });
  if (!connection) return connection.error();
  connection_ = std::move(connection).value();

  // Needs the session to be held by a shared_ptr already. The copies in the coroutine and its
  // completion handler keep the session alive until reading ends.
  auto self = std::static_pointer_cast<SessionState>(shared_from_this());
  // The reader serves this session alone: a failure in it ends the session, which the
  // caller sees as a lost connection, rather than leaving it without packets.
  asio::co_spawn(
      executor_, [self] { return self->read_packets(); },
      [self](std::exception_ptr failure) {
        if (failure) {
          self->end(Error{"packet reader failed: " + describe_exception(failure)});
        }
      });
  start_timer();
  // Nothing has arrived yet that would cause a flush, so this one sends the first handshake
  // packet.
  after_io();
  return {};
}

asio::awaitable<Result<void>> SessionState::wait_established(
    std::chrono::steady_clock::time_point deadline) {
  // This address's wait, less than the whole deadline when the host has several; in
  // seconds with a tenth where it is not whole.
  const auto tenths = std::chrono::round<std::chrono::duration<long, std::deci>>(
                          std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration{}))
                          .count();
  // Computed before waiting, so the message names the whole wait: 2.5 s gives 25 tenths and "2.5",
  // 3 s gives 30 and "3", and a deadline already past gives "0".
  const std::string seconds =
      std::to_string(tenths / 10) + (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10));
  // Wake-ups are shared with other events, so the stage is checked again after each. A timeout is
  // only reported; the session stays as it is until someone closes it.
  while (stage_ == Stage::Handshaking || stage_ == Stage::Connecting) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Error{stage_ == Stage::Handshaking
                          ? "timed out after " + seconds + " s waiting for the QUIC handshake"
                          : "timed out after " + seconds +
                                " s waiting for the response to the WebTransport CONNECT"};
    }
    co_await waiters_.wait_until(executor_, deadline);
  }
  if (stage_ == Stage::Established) co_return Result<void>();
  // finish() stores failure_ before it sets Closed, so there is a value here.
  co_return *failure_;
}

void SessionState::close() {
  if (stage_ != Stage::Closed) end(Error{"not connected"});
}

void SessionState::stop_io() {
  asio::error_code ignored;
  // Wakes the pending wait in read_packets() with operation_aborted; the socket itself stays open.
  endpoint_->socket.cancel(ignored);
}

void SessionState::on_handshake_completed() {
  stage_ = Stage::Connecting;
  // The control stream must be the first unidirectional stream and the CONNECT
  // the first bidirectional one: servers reject sessions that start otherwise.
  auto control = connection_->open_uni_stream();
  auto request = connection_->open_bidi_stream();
  if (!control || !request) {
    end(!control ? control.error() : request.error());
    return;
  }
  // Neither this write nor the CONNECT sets fin: HTTP/3 requires the control stream to stay open,
  // and the CONNECT stream later carries the session's capsules.
  connection_->write_stream(control.value(), encode_control_stream_start(client_settings()), false);
  carry_probes_on(control.value());
  connect_stream_ = request.value();
  auto headers = qpack_encode(webtransport_connect_headers(url_.authority, url_.path));
  if (!headers) {
    end(headers.error());
    return;
  }
  connection_->write_stream(connect_stream_, encode_frame(kFrameHeaders, headers.value()), false);
}

void SessionState::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                  bool fin) {
  if (stage_ == Stage::Closed) return;
  if (stream_id == connect_stream_) {
    connect_frames_.feed(data);
    // One delivery may hold several frames, and any of them may end the session. A 200 response
    // followed by DATA establishes first, then reads the DATA as capsules.
    while (stage_ != Stage::Closed) {
      auto frame = connect_frames_.next();
      if (!frame) break;
      on_connect_stream_frame(*frame);
    }
    if (connect_frames_.failed()) end(Error{"malformed HTTP/3 frame on the CONNECT stream"});
    // end() does nothing once closed, so a close capsule arriving together with fin keeps its own
    // code and reason as the failure.
    if (fin) end(Error{"the server closed the CONNECT stream"});
    return;
  }
  if (is_server_uni_stream(stream_id)) on_peer_uni_stream(stream_id, data);
}

void SessionState::on_connect_stream_frame(const H3Frame& frame) {
  // Before establishment only HEADERS and DATA matter; other frame types are skipped, as HTTP/3
  // asks for unknown ones.
  if (stage_ == Stage::Established) {
    on_established_stream_frame(frame, "server");
  } else if (frame.type == kFrameHeaders) {
    on_response_headers(frame.payload);
  } else if (frame.type == kFrameData) {
    end(Error{"the server sent data before its response to the WebTransport CONNECT"});
  }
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
  // Only the exact text "200" is accepted; another success status such as 204 also ends the
  // session.
  if (status != "200") {
    end(Error{status.empty()
                  ? "the response to the WebTransport CONNECT has no status"
                  : "the server answered the WebTransport CONNECT with status " + status});
    return;
  }
  establish(connect_stream_);
}

void SessionState::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) {
  forget_peer_stream(stream_id);
  // connect_stream_ is -1 until the CONNECT stream is opened, which no real stream id equals.
  if (stream_id != connect_stream_) return;
  end(Error{"the server reset the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

void SessionState::on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) {
  forget_peer_stream(stream_id);
  if (stream_id != connect_stream_) return;
  end(Error{"the server closed the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

asio::awaitable<void> SessionState::read_packets() {
  auto& socket = endpoint_->socket;
  const auto on_packet = [this](const PacketReader::Packet& packet) {
    // A batch may hold more packets after the one that ended the session; those are discarded.
    if (stage_ != Stage::Closed) connection_->receive_packet(packet.bytes);
  };
  while (stage_ != Stage::Closed) {
    auto [waited] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, kTuple);
    if (stage_ == Stage::Closed || waited == asio::error::operation_aborted) break;
    // Take whatever has arrived before answering, so acknowledgements and data leave in
    // as few packets as possible.
    std::error_code ec = reader_->read(on_packet);
    if (ec == std::errc::connection_refused) {
      // ICMP unreachable: decisive while connecting, transient noise afterwards.
      if (stage_ == Stage::Handshaking) {
        // The peer is unreachable, so this finishes directly instead of using end(), which would
        // first close the connection. The continue below then leaves the loop, as the stage is
        // Closed.
        on_connection_closed(Error{"connection refused: nothing listens on the server's port"});
      }
      continue;
    }
    // Would-block only means the socket is empty, so it falls through to after_read() like a
    // successful read.
    if (ec && ec != std::errc::resource_unavailable_try_again &&
        ec != std::errc::operation_would_block) {
      on_connection_closed(Error{"socket error: " + ec.message()});
      break;
    }
    while (!ec && stage_ != Stage::Closed && !reader_->drained()) ec = reader_->read(on_packet);
    after_read();
  }
}

void SessionState::send_packet(std::span<const std::uint8_t> packet) {
  writer_->write(packet);
}

void SessionState::hold_packets() {
  // after_io() calls this before flushing and release_packets() after, so the packets of one flush
  // can share a system call.
  writer_->hold();
}

void SessionState::release_packets() {
  writer_->release();
}

}  // namespace orvane::webtransport
