#include "webtransport/session/core.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>

#include "webtransport/h3/datagram_prefix.h"
#include "webtransport/session/task_failure.h"

namespace orvane::webtransport {

SessionCore::SessionCore(asio::any_io_executor executor) : executor_(executor), timer_(executor) {}

SessionCore::~SessionCore() = default;

Result<void> SessionCore::send_datagram(std::span<const std::uint8_t> payload) {
  if (stage_ != Stage::Established) return Error{"not connected"};
  const std::size_t limit = connection_->max_datagram_payload();
  if (limit == 0 || (peer_settings_ && !peer_settings_->h3_datagram)) {
    return Error{"peer does not support datagrams"};
  }
  const std::size_t size = datagram_prefix_.size() + payload.size();
  if (size > limit) return Error{"datagram payload too large"};
  if (!connection_->has_datagram_room(size)) {
    room_wanted_ = true;
    return Error{"send queue full"};
  }
  // The memory budget may refuse what the queue has room for.
  if (!connection_->queue_datagram(datagram_prefix_, payload)) {
    room_wanted_ = true;
    return Error{"send queue full"};
  }
  schedule_flush();
  return {};
}

bool SessionCore::has_send_room() const {
  if (stage_ != Stage::Established) return false;
  const std::size_t limit = connection_->max_datagram_payload();
  if (limit == 0 || (peer_settings_ && !peer_settings_->h3_datagram)) return false;
  return connection_->has_datagram_room(limit);
}

bool SessionCore::can_send_datagram() const {
  const bool room = has_send_room();
  if (!room && stage_ == Stage::Established) room_wanted_ = true;
  return room;
}

void SessionCore::set_event_callback(std::function<void()> callback) {
  event_callback_ = std::move(callback);
  // What happened before the callback existed is told once, so nothing waits for
  // an event that already passed.
  if (!received_.empty() || stage_ == Stage::Closed) raise_event();
}

void SessionCore::raise_event() {
  if (!event_callback_) return;
  event_pending_ = true;
  if (event_posted_) return;
  event_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->event_posted_ = false;
    self->tell_event();
  });
}

void SessionCore::tell_event() {
  if (!event_pending_) return;
  event_pending_ = false;
  // A copy: the callback may replace or remove itself.
  if (auto callback = event_callback_) callback();
}

std::optional<Result<Bytes>> SessionCore::try_receive_datagram() {
  // A fresh buffer has no room to give back, so the spares are left as they are.
  Bytes payload;
  const auto taken = try_receive_datagram(payload);
  if (!taken) return std::nullopt;
  if (!taken->ok()) return Result<Bytes>(taken->error());
  return Result<Bytes>(std::move(payload));
}

std::optional<Result<void>> SessionCore::try_receive_datagram(Bytes& into) {
  if (!received_.empty()) {
    spare_received_.give(std::move(into));
    into = std::move(received_.front());
    received_.pop_front();
    received_bytes_ -= into.size();
    received_charge_.remove(into.size());
    return Result<void>();
  }
  if (failure_) return Result<void>(*failure_);
  return std::nullopt;
}

asio::awaitable<void> SessionCore::wait_readable(std::chrono::steady_clock::time_point deadline) {
  if (!received_.empty() || failure_) co_return;
  co_await waiters_.wait_until(executor_, deadline);
}

asio::awaitable<Result<Bytes>> SessionCore::receive_datagram() {
  const auto self = shared_from_this();  // the handle may go while this waits
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // An abandoned receive may wake just as a datagram arrives: it must leave the
    // datagram buffered, since whoever abandoned it never sees this result.
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return Error{"receive abandoned"};
    }
    if (auto ready = try_receive_datagram()) co_return std::move(*ready);
    co_await wait_readable(std::chrono::steady_clock::time_point::max());
  }
}

void SessionCore::establish(std::int64_t session_stream) {
  session_stream_ = session_stream;
  datagram_prefix_ = prefix_datagram(static_cast<std::uint64_t>(session_stream), {});
  stage_ = Stage::Established;
  waiters_.notify_all();
}

void SessionCore::carry_probes_on(std::int64_t control_stream) {
  connection_->set_tail_probe(control_stream, encode_frame(kFrameReserved, Bytes{}));
}

void SessionCore::end(Error reason, std::uint64_t app_error_code, std::string_view close_reason) {
  if (stage_ == Stage::Closed) return;
  if (connection_) connection_->close(app_error_code, close_reason);
  finish(std::move(reason));
}

void SessionCore::on_connection_closed(const Error& reason) {
  if (stage_ != Stage::Closed) finish(reason);
}

void SessionCore::finish(Error reason) {
  failure_ = std::move(reason);
  stage_ = Stage::Closed;
  timer_.cancel();
  stop_io();
  waiters_.notify_all();
  raise_event();
}

const UniStreamReader& SessionCore::on_peer_uni_stream(std::int64_t stream_id,
                                                       std::span<const std::uint8_t> data) {
  UniStreamReader& reader = peer_streams_[stream_id];
  reader.feed(data);
  if (!peer_settings_) {
    if (const auto& settings = reader.settings()) peer_settings_ = peer_settings_from(*settings);
  }
  return reader;
}

void SessionCore::on_established_stream_frame(const H3Frame& frame, std::string_view closer) {
  if (frame.type != kFrameData) return;
  capsules_.feed(frame.payload);
  while (auto capsule = capsules_.next()) {
    if (capsule->type != kCapsuleCloseWebTransportSession) continue;
    std::string text = "the " + std::string(closer) + " closed the WebTransport session";
    if (const auto close = parse_close_session(capsule->value)) {
      text += " with code " + std::to_string(close->code);
      if (!close->reason.empty()) text += ": " + close->reason;
    }
    end(Error{text});
    return;
  }
  if (capsules_.failed()) end(Error{"malformed capsule on the CONNECT stream"});
}

void SessionCore::on_datagram(std::span<const std::uint8_t> payload) {
  const auto split = split_datagram_prefix(payload);
  // Datagrams may overtake the CONNECT: until its stream is known, only the
  // first bidirectional stream can be meant.
  const std::uint64_t session_id = session_stream_ < 0 ? 0 : session_stream_;
  if (!split || split->first != session_id) return;
  if (stage_ != Stage::Established && received_.size() >= max_early_datagrams_) {
    ++datagrams_dropped_unread_;
    on_datagram_dropped(true);
    return;
  }
  // Past either bound the newest datagram is dropped.
  if (received_.size() >= kMaxBufferedDatagrams ||
      received_bytes_ + split->second.size() > kMaxBufferedDatagramBytes ||
      !received_charge_.add(split->second.size())) {
    ++datagrams_dropped_unread_;
    on_datagram_dropped(false);
    return;
  }
  Bytes datagram = spare_received_.take();
  datagram.assign(split->second.begin(), split->second.end());
  received_.push_back(std::move(datagram));
  received_bytes_ += split->second.size();
  waiters_.notify_all();
  raise_event();
}

void SessionCore::start_timer() {
  asio::co_spawn(
      executor_, [self = shared_from_this()] { return self->run_timer(); },
      // The timer drives this session's connection alone: a failure ends the session.
      [self = shared_from_this()](std::exception_ptr failure) {
        if (failure) self->end(Error{"connection timer failed: " + describe_exception(failure)});
      });
}

asio::awaitable<void> SessionCore::run_timer() {
  while (stage_ != Stage::Closed) {
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (stage_ == Stage::Closed) break;
    if (ec == asio::error::operation_aborted) continue;  // moved earlier
    // A deadline that moved later is left to fire at its old time: wait on.
    const auto due = connection_->expiry().value_or(std::chrono::steady_clock::time_point::max());
    if (std::chrono::steady_clock::now() < due) {
      timer_.expires_at(due);
      continue;
    }
    connection_->handle_expiry();
    after_io();
  }
}

void SessionCore::after_read() {
  // A datagram is waiting for its consumer: answering first (an acknowledgement, a system
  // call that may wake the peer's thread) would delay it by that much. The consumer hears
  // of it now, outside the connection's callbacks, rather than a turn of the loop later,
  // and the answer is queued behind whatever the callback woke.
  if (event_pending_) {
    tell_event();
    schedule_flush();
    return;
  }
  after_io();
}

void SessionCore::after_io() {
  if (stage_ == Stage::Closed) return;
  hold_packets();
  connection_->flush();
  release_packets();
  rearm_timer();
  if (room_wanted_ && has_send_room()) {
    room_wanted_ = false;
    raise_event();
  }
}

// The connection's deadline moves with nearly every packet, mostly later. Moving the timer
// cancels its wait, which costs a resumption of the timer task and a fresh arming each time,
// so only an earlier deadline (or a timer already run out) moves it.
void SessionCore::rearm_timer() {
  const auto due = connection_->expiry().value_or(std::chrono::steady_clock::time_point::max());
  const auto armed = timer_.expiry();
  if (due < armed || armed <= std::chrono::steady_clock::now()) timer_.expires_at(due);
}

void SessionCore::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  // Datagrams sent in one burst leave together, packed into as few packets as fit.
  // flush() may have sent them already, which leaves this one nothing to do.
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

void SessionCore::flush() {
  if (!flush_scheduled_) return;
  flush_scheduled_ = false;
  after_io();
}

}  // namespace orvane::webtransport
