/*
 * Forwards the calls of a session handle to the SessionCore it holds. A handle that was moved from
 * or released has no core: flush() and the state queries then do nothing or give a neutral answer,
 * while sending, receiving, waiting and setting a callback require one.
 */
#include "webtransport/datagram_session.h"

#include "webtransport/session/core.h"

namespace orvane::webtransport {

DatagramSession::DatagramSession(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
DatagramSession::DatagramSession(DatagramSession&&) noexcept = default;
DatagramSession& DatagramSession::operator=(DatagramSession&&) noexcept = default;
DatagramSession::~DatagramSession() = default;

// Removes the callback first, so the core does not keep a function that may refer to the handle's
// owner. The explicit move empties core_; returning the member by name would copy it. An empty
// handle yields null.
std::shared_ptr<SessionCore> DatagramSession::release() {
  if (core_) core_->set_event_callback({});
  return std::move(core_);
}

Result<void> DatagramSession::send_datagram(std::span<const std::uint8_t> payload) {
  return core_->send_datagram(payload);
}

void DatagramSession::flush() {
  if (core_) core_->flush();
}

bool DatagramSession::can_send_datagram() const {
  return core_ && core_->can_send_datagram();
}

void DatagramSession::set_event_callback(std::function<void()> callback) {
  core_->set_event_callback(std::move(callback));
}

asio::awaitable<Result<Bytes>> DatagramSession::receive_datagram() {
  return core_->receive_datagram();
}

std::optional<Result<Bytes>> DatagramSession::try_receive_datagram() {
  return core_->try_receive_datagram();
}

std::optional<Result<void>> DatagramSession::try_receive_datagram(Bytes& into) {
  return core_->try_receive_datagram(into);
}

asio::awaitable<void> DatagramSession::wait_readable(
    std::chrono::steady_clock::time_point deadline) {
  // The handle may go while this waits.
  const std::shared_ptr<SessionCore> core = core_;
  // Waits through the local pointer, which lives in the coroutine frame, and not through the
  // member.
  co_await core->wait_readable(deadline);
}

bool DatagramSession::is_open() const {
  return core_ && core_->is_open();
}

std::optional<std::chrono::nanoseconds> DatagramSession::smoothed_rtt() const {
  if (!core_) return std::nullopt;
  return core_->smoothed_rtt();
}

std::uint64_t DatagramSession::datagrams_dropped_unread() const {
  return core_ ? core_->datagrams_dropped_unread() : 0;
}

}  // namespace orvane::webtransport
