/*
 * Runs the server side of one client connection, from handshake to a single WebTransport session.
 * Once the handshake completes it opens the HTTP/3 control stream, then feeds request streams
 * through a frame reader each until a valid CONNECT arrives. That CONNECT is answered with 200,
 * its stream becomes the session stream, and the owner is told through a callback. A deadline
 * covers the stages before that point. The stage decides how each event is treated, and losing the
 * session stream ends the session.
 */
#include "webtransport/server_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "webtransport/capsule.h"
#include "webtransport/qpack.h"

namespace orvane::webtransport {
namespace {

constexpr std::uint64_t kH3RequestRejected = 0x10b;

// The low bit of a QUIC stream id names the initiator (0 for the client) and the next bit the
// direction (0 for bidirectional). So 0, 4 and 8 match here, and 2, 6 and 10 match the function
// below.
bool is_client_bidi_stream(std::int64_t id) {
  return (id & 0x3) == 0x0;
}
bool is_client_uni_stream(std::int64_t id) {
  return (id & 0x3) == 0x2;
}

}  // namespace

ServerSessionState::ServerSessionState(asio::any_io_executor executor, asio::ip::udp::endpoint peer,
                                       Callbacks callbacks)
    : SessionCore(executor),
      peer_(std::move(peer)),
      callbacks_(std::move(callbacks)),
      deadline_(executor) {}

ServerSessionState::~ServerSessionState() = default;

// Must be called on an object already owned by a shared_ptr. The spawned coroutine holds a
// reference, so the state lives at least until the deadline expires or is cancelled.
void ServerSessionState::start(std::chrono::steady_clock::duration session_deadline) {
  start_timer();
  deadline_.expires_after(session_deadline);
  auto self = std::static_pointer_cast<ServerSessionState>(shared_from_this());
  asio::co_spawn(
      executor_,
      [self]() -> asio::awaitable<void> {
        // as_tuple delivers a cancelled wait as an error code instead of an exception.
        auto [ec] =
            co_await self->deadline_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // The stage is checked as well because cancelling a timer that has already expired cannot
        // recall its completion: the wait may then report success although the session is
        // established.
        if (!ec && (self->stage_ == Stage::Handshaking || self->stage_ == Stage::Connecting)) {
          self->end(Error{"the client opened no WebTransport session in time"});
        }
      },
      asio::detached);
}

void ServerSessionState::receive_packet(std::span<const std::uint8_t> packet) {
  if (stage_ == Stage::Closed) return;
  connection_->receive_packet(packet);
}

// An established session first gets the close capsule on its own stream, with the stream finished,
// and is flushed before end() closes the connection. Before that stage there is no session stream
// to write to. Closing a second time does nothing.
void ServerSessionState::close(std::uint32_t code, std::string_view reason) {
  if (stage_ == Stage::Closed) return;
  if (stage_ == Stage::Established) {
    connection_->write_stream(session_stream_,
                              encode_frame(kFrameData, encode_close_session_capsule(code, reason)),
                              true);
    connection_->flush();
  }
  // Clients that read only the connection's close (Deno's, for one) learn the
  // code and reason from it too.
  end(Error{"not connected"}, code, reason);
}

// Cancelling the deadline also lets its coroutine finish and drop the reference it holds to this
// object.
void ServerSessionState::stop_io() {
  deadline_.cancel();
  if (callbacks_.finished) {
    callbacks_.finished(std::static_pointer_cast<ServerSessionState>(shared_from_this()));
  }
}

// The session is not established yet, so the deadline keeps running through this stage.
void ServerSessionState::on_handshake_completed() {
  stage_ = Stage::Connecting;
  // Browsers wait for these SETTINGS before they send their CONNECT.
  auto control = connection_->open_uni_stream();
  if (!control) {
    end(control.error());
    return;
  }
  // Not finished with a FIN: HTTP/3 treats a closed control stream as a connection error.
  connection_->write_stream(control.value(), encode_control_stream_start(server_settings()), false);
}

// Sorts incoming bytes by stream kind. Client unidirectional streams go to the shared core, and
// bidirectional ones are parsed as HTTP/3 requests.
void ServerSessionState::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                        bool fin) {
  if (stage_ == Stage::Closed) return;
  if (is_client_uni_stream(stream_id)) {
    on_peer_uni_stream(stream_id, data);
    return;
  }
  if (!is_client_bidi_stream(stream_id)) return;
  if (stage_ == Stage::Established && stream_id != session_stream_) {
    // Only datagrams are served: WebTransport streams are refused.
    connection_->refuse_stream(stream_id, kH3RequestRejected);
    return;
  }
  // The reader is created on the stream's first bytes and kept between calls, so a frame split
  // over several packets is put together here.
  FrameReader& reader = requests_[stream_id];
  reader.feed(data);
  // One call may complete several frames, and handling any of them may close the session, so the
  // stage is tested before each.
  while (stage_ != Stage::Closed) {
    auto frame = reader.next();
    if (!frame) break;
    on_request_frame(stream_id, *frame);
  }
  if (stage_ == Stage::Closed) return;
  // Checked after the loop, so complete frames ahead of the malformed part have already been
  // handled.
  if (reader.failed()) {
    end(Error{"malformed HTTP/3 frame from the client"});
  } else if (fin && stream_id == session_stream_) {
    end(Error{"the client closed the CONNECT stream"});
  }
}

// The CONNECT's HEADERS may be followed by more frames in the same data. By then the stage has
// changed, so they are taken as session frames; on other requests, frames that are not HEADERS are
// ignored.
void ServerSessionState::on_request_frame(std::int64_t stream_id, const H3Frame& frame) {
  if (stage_ == Stage::Established && stream_id == session_stream_) {
    on_established_stream_frame(frame, "client");
  } else if (frame.type == kFrameHeaders) {
    answer_request(stream_id, frame.payload);
  }
}

// Absent fields stay empty: a missing method or protocol fails the check below, and a missing path
// becomes "/".
void ServerSessionState::answer_request(std::int64_t stream_id,
                                        std::span<const std::uint8_t> field_section) {
  auto fields = qpack_decode(field_section);
  if (!fields) {
    respond(stream_id, "400", true);
    return;
  }
  std::string method, protocol, path;
  for (const HeaderField& field : fields.value()) {
    if (field.name == ":method") method = field.value;
    if (field.name == ":protocol") protocol = field.value;
    if (field.name == ":path") path = field.value;
  }
  if (method != "CONNECT" || protocol != "webtransport") {
    // A CONNECT for another protocol gets 400, and any other method, such as GET, gets 404. Both
    // finish the stream.
    respond(stream_id, method == "CONNECT" ? "400" : "404", true);
    return;
  }
  if (stage_ == Stage::Established) {
    // One session per connection.
    respond(stream_id, "429", true);
    return;
  }
  path_ = path.empty() ? "/" : path;
  // The stream stays open after the 200, because it now carries the session's capsules. The path
  // is set first, so the established callback can already read it.
  respond(stream_id, "200", false);
  establish(stream_id);
  deadline_.cancel();
  if (callbacks_.established) {
    callbacks_.established(std::static_pointer_cast<ServerSessionState>(shared_from_this()));
  }
}

// Only a 200 carries the draft header. Refusals pass fin as true, which ends this side of the
// stream with the response.
void ServerSessionState::respond(std::int64_t stream_id, std::string_view status, bool fin) {
  std::vector<HeaderField> fields{{":status", std::string(status)}};
  if (status == "200") fields.push_back({"sec-webtransport-http3-draft", "draft02"});
  auto encoded = qpack_encode(fields);
  if (!encoded) {
    end(encoded.error());
    return;
  }
  connection_->write_stream(stream_id, encode_frame(kFrameHeaders, encoded.value()), fin);
}

// The per-stream state goes first, whatever the stage. Only the loss of the established session's
// own stream ends the session; other streams may be reset freely.
void ServerSessionState::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) {
  requests_.erase(stream_id);
  forget_peer_stream(stream_id);
  if (stream_id != session_stream_ || stage_ != Stage::Established) return;
  end(Error{"the client reset the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

// Follows the same rule as a reset. Both may be reported for one stream, and erasing an absent
// reader is harmless.
void ServerSessionState::on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) {
  requests_.erase(stream_id);
  forget_peer_stream(stream_id);
  if (stream_id != session_stream_ || stage_ != Stage::Established) return;
  end(Error{"the client closed the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

}  // namespace orvane::webtransport
