/*
 * Takes one client from QUIC handshake to a single WebTransport session and then to its end. Once
 * the handshake completes, the server opens its control stream with SETTINGS; stream data then
 * goes through a frame reader per request stream until an extended CONNECT is answered with 200
 * and the session is established. The stage decides how each later event is treated, so handlers
 * check it again after a step that may have ended the session. The connection must be attached
 * before packets are fed in, and the session must be owned by a shared_ptr, because coroutines and
 * callbacks take shares of it.
 */
#include "webtransport/session/server_session.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "webtransport/h3/capsule.h"
#include "webtransport/h3/qpack.h"
#include "webtransport/session/task_failure.h"

namespace orvane::webtransport {
namespace {

// Request Header Fields Too Large (RFC 6585).
constexpr std::string_view kFieldsTooLarge = "431";
// Each field counts its name, value and 32 bytes (RFC 9114 §4.2.2).
constexpr std::size_t kFieldOverhead = 32;

// The two low bits of a stream ID give its initiator and direction: 4 & 3 is 0, so stream 4 passes
// here, while 6 & 3 is 2, a client's unidirectional stream.
bool is_client_bidi_stream(std::int64_t id) {
  return (id & 0x3) == 0x0;
}
bool is_client_uni_stream(std::int64_t id) {
  return (id & 0x3) == 0x2;
}

}  // namespace

ServerSessionState::ServerSessionState(asio::any_io_executor executor, asio::ip::udp::endpoint peer,
                                       Callbacks callbacks, RequestLimits limits,
                                       std::shared_ptr<ServerStats> stats)
    : SessionCore(executor),
      peer_(std::move(peer)),
      callbacks_(std::move(callbacks)),
      deadline_(executor),
      limits_(limits),
      stats_(std::move(stats)) {}

ServerSessionState::~ServerSessionState() = default;

void ServerSessionState::start(std::chrono::steady_clock::duration session_deadline) {
  start_timer();
  deadline_.expires_after(session_deadline);
  // The coroutine's share keeps the session alive until the wait ends, by expiry or by a cancel of
  // deadline_.
  auto self = std::static_pointer_cast<ServerSessionState>(shared_from_this());
  asio::co_spawn(
      executor_,
      [self]() -> asio::awaitable<void> {
        auto [ec] =
            co_await self->deadline_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A cancelled wait brings an error and does nothing. The stage is checked too, because a
        // timer that has already expired can complete without an error even though the session was
        // established meanwhile.
        if (!ec && (self->stage_ == Stage::Handshaking || self->stage_ == Stage::Connecting)) {
          ++self->stats_->handshake_timeouts;
          self->end(Error{"the client opened no WebTransport session in time"});
        }
      },
      // The deadline belongs to this session alone: a failure ends the session.
      [self](std::exception_ptr failure) {
        if (failure) self->end(Error{"session deadline failed: " + describe_exception(failure)});
      });
}

void ServerSessionState::receive_packet(std::span<const std::uint8_t> packet) {
  if (stage_ == Stage::Closed) return;
  connection_->receive_packet(packet);
}

void ServerSessionState::close(std::uint32_t code, std::string_view reason) {
  if (stage_ == Stage::Closed) return;
  // Before the session is established there is no session stream to carry the capsule, so the code
  // and reason go only with the connection's close below.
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

asio::awaitable<bool> ServerSessionState::answers_within(
    std::chrono::steady_clock::duration timeout) {
  const auto self = shared_from_this();  // the handle may go while this waits
  if (stage_ != Stage::Established || control_stream_ < 0) co_return false;
  // The target is read after this write so that it covers the new frame: if the count then stands
  // at 42, an acknowledgement up to 40 keeps the wait going and one up to 42 ends it.
  connection_->write_stream(control_stream_, encode_frame(kFrameReserved, {}), false);
  // Counted by the connection, which also writes tail probes on this stream.
  const std::uint64_t target = connection_->stream_bytes_written(control_stream_);
  schedule_flush();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each acknowledgement on the control stream wakes the waiters, as does stop_io(), so a wake-up
  // alone proves nothing and all three conditions are checked again.
  while (control_acked_ < target && stage_ != Stage::Closed &&
         std::chrono::steady_clock::now() < deadline) {
    co_await probe_waiters_.wait_until(executor_, deadline);
  }
  // Only the acknowledgement counts, so an answer that came just before the session closed still
  // gives true.
  co_return control_acked_ >= target;
}

void ServerSessionState::on_stream_acked(std::int64_t stream_id, std::uint64_t acked_end) {
  if (stream_id != control_stream_) return;
  // The maximum keeps the mark from moving back if a smaller end is reported later.
  control_acked_ = std::max(control_acked_, acked_end);
  probe_waiters_.notify_all();
}

void ServerSessionState::on_datagram_dropped(bool before_session) {
  ++(before_session ? stats_->early_datagrams_dropped : stats_->datagrams_dropped);
}

// The text serves both as the local error and as the reason sent to the peer. Callers do nothing
// more with the stream after this.
void ServerSessionState::h3_error(std::uint64_t code, std::string text) {
  ++stats_->h3_errors;
  end(Error{text}, code, text);
}

// Cancelling the deadline and waking the probes lets their coroutines finish and drop their shares
// of the session. shared_from_this() needs a living owner, so this must not run from the
// destructor.
void ServerSessionState::stop_io() {
  deadline_.cancel();
  probe_waiters_.notify_all();
  if (callbacks_.finished) {
    callbacks_.finished(std::static_pointer_cast<ServerSessionState>(shared_from_this()));
  }
}

// The hold and release callbacks are optional, and calling an empty std::function would throw.
void ServerSessionState::hold_packets() {
  if (callbacks_.hold_packets) callbacks_.hold_packets();
}

void ServerSessionState::release_packets() {
  if (callbacks_.release_packets) callbacks_.release_packets();
}

void ServerSessionState::on_handshake_completed() {
  stage_ = Stage::Connecting;
  // Browsers wait for these SETTINGS before they send their CONNECT.
  auto control = connection_->open_uni_stream();
  if (!control) {
    end(control.error());
    return;
  }
  control_stream_ = control.value();
  // The client is told the same field section limit that the frame readers and answer_request()
  // enforce.
  Settings settings = server_settings();
  settings.emplace_back(kSettingMaxFieldSectionSize, limits_.max_field_section_size);
  // HTTP/3 wants SETTINGS as the first frame of the control stream, so this write precedes any
  // probe on it.
  connection_->write_stream(control_stream_, encode_control_stream_start(settings), false);
  carry_probes_on(control_stream_);
}

void ServerSessionState::on_client_uni_stream(std::int64_t stream_id,
                                              std::span<const std::uint8_t> data, bool fin) {
  const UniStreamReader& reader = on_peer_uni_stream(stream_id, data);
  if (reader.is_control()) {
    // -1 means that no control stream has been seen. If stream 2 is recorded here and stream 6
    // also turns out to be a control stream, the next check closes the connection.
    if (peer_control_stream_ < 0) peer_control_stream_ = stream_id;
    if (peer_control_stream_ != stream_id) {
      h3_error(kH3StreamCreationError, "a second control stream from the client");
      return;
    }
    if (fin) {
      h3_error(kH3ClosedCriticalStream, "the client closed its control stream");
      return;
    }
  }
  if (reader.failed()) h3_error(reader.error_code(), reader.error());
}

void ServerSessionState::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                        bool fin) {
  if (stage_ == Stage::Closed) return;
  if (is_client_uni_stream(stream_id)) {
    on_client_uni_stream(stream_id, data, fin);
    return;
  }
  if (!is_client_bidi_stream(stream_id)) return;
  if (stage_ == Stage::Established && stream_id != session_stream_) {
    // Only datagrams are served: WebTransport streams are refused.
    connection_->refuse_stream(stream_id, kH3RequestRejected);
    return;
  }
  // Without its reader, late data would start a new one in the middle of a frame.
  if (answered_.contains(stream_id) && !requests_.contains(stream_id)) return;  // refused
  // Frames other than DATA are held whole: none may be longer than the largest field section.
  FrameReader& reader =
      requests_.try_emplace(stream_id, limits_.max_field_section_size).first->second;
  reader.feed(data);
  // One delivery can hold several frames, and handling one can change the stage: after a HEADERS
  // frame that establishes the session, a DATA frame behind it already goes to the session.
  while (stage_ != Stage::Closed) {
    auto frame = reader.next();
    if (!frame) break;
    on_request_frame(stream_id, *frame);
  }
  if (stage_ == Stage::Closed) return;
  // A broken frame on the session stream ends the session; on another request stream it costs only
  // that stream. refuse_request() destroys the reader, so the reference must not be used after it.
  if (reader.failed()) {
    if (stream_id == session_stream_) {
      end(Error{"malformed HTTP/3 frame from the client"});
    } else {
      refuse_request(stream_id);
    }
  } else if (fin && stream_id == session_stream_) {
    end(Error{"the client closed the CONNECT stream"});
  }
}

// Before the session is established, frames other than HEADERS are passed over.
void ServerSessionState::on_request_frame(std::int64_t stream_id, const H3Frame& frame) {
  if (stage_ == Stage::Established && stream_id == session_stream_) {
    on_established_stream_frame(frame, "client");
  } else if (frame.type == kFrameHeaders) {
    // A request has one HEADERS; whatever it was answered stays the answer.
    if (!answered_.insert(stream_id).second) {
      h3_error(kH3FrameUnexpected, "a second HEADERS frame on a request stream");
      return;
    }
    answer_request(stream_id, frame.payload);
  }
}

// Dropping the reader while marking the stream as answered is what makes on_stream_data() ignore
// whatever still arrives on it.
void ServerSessionState::refuse_request(std::int64_t stream_id) {
  ++stats_->requests_refused;
  requests_.erase(stream_id);
  answered_.insert(stream_id);
  connection_->refuse_stream(stream_id, kH3RequestRejected);
}

void ServerSessionState::answer_request(std::int64_t stream_id,
                                        std::span<const std::uint8_t> field_section) {
  auto fields = qpack_decode(field_section);
  if (!fields) {
    respond(stream_id, "400", true);
    return;
  }
  // The frame reader bounded only the encoded section, and QPACK can expand it, so the decoded
  // size is counted here. A ":path" of "/" counts 5 + 1 + 32 = 38 bytes.
  std::size_t section_size = 0;
  for (const HeaderField& field : fields.value()) {
    section_size += field.name.size() + field.value.size() + kFieldOverhead;
  }
  if (fields.value().size() > limits_.max_field_count ||
      section_size > limits_.max_field_section_size) {
    ++stats_->requests_refused;
    respond(stream_id, kFieldsTooLarge, true);
    return;
  }
  std::string method, protocol, path;
  for (const HeaderField& field : fields.value()) {
    if (field.name == ":method") method = field.value;
    if (field.name == ":protocol") protocol = field.value;
    if (field.name == ":path") path = field.value;
  }
  // A field that was not sent leaves its string empty, so a CONNECT without a protocol gets 400,
  // and a GET gets 404.
  if (method != "CONNECT" || protocol != "webtransport") {
    respond(stream_id, method == "CONNECT" ? "400" : "404", true);
    return;
  }
  if (stage_ == Stage::Established) {
    // One session per connection.
    respond(stream_id, "429", true);
    return;
  }
  // Stored before the established callback runs, since that receives the session and may ask for
  // its path.
  path_ = path.empty() ? "/" : path;
  respond(stream_id, "200", false);
  establish(stream_id);
  // This wakes the coroutine in start() with an error, so the deadline can no longer end the
  // session.
  deadline_.cancel();
  if (callbacks_.established) {
    callbacks_.established(std::static_pointer_cast<ServerSessionState>(shared_from_this()));
  }
}

// A refusal passes fin to finish the server's side of the stream; the 200 leaves it open because
// the session lives on it. A failure to encode ends the whole session, not just this stream.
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

void ServerSessionState::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) {
  // HTTP/3 does not let a control stream end while the connection lives. The stage check keeps a
  // session that has already ended from being failed again.
  if (stream_id == peer_control_stream_ && stage_ != Stage::Closed) {
    h3_error(kH3ClosedCriticalStream, "the client reset its control stream");
    return;
  }
  // answered_ keeps the ID, so data that still comes for an answered stream is dropped and not
  // parsed as a new request.
  requests_.erase(stream_id);
  forget_peer_stream(stream_id);
  if (stream_id != session_stream_ || stage_ != Stage::Established) return;
  end(Error{"the client reset the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

// An ordinary request stream that closes only gives up its reader and its record as a peer stream;
// the connection goes on waiting for a CONNECT.
void ServerSessionState::on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) {
  if (stream_id == peer_control_stream_ && stage_ != Stage::Closed) {
    h3_error(kH3ClosedCriticalStream, "the client closed its control stream");
    return;
  }
  requests_.erase(stream_id);
  forget_peer_stream(stream_id);
  if (stream_id != session_stream_ || stage_ != Stage::Established) return;
  end(Error{"the client closed the CONNECT stream (error code " + std::to_string(app_error_code) +
            ")"});
}

}  // namespace orvane::webtransport
