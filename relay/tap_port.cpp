/*
 * Moves whole Ethernet frames between a TAP descriptor and the relay. read_frames() waits until
 * the device is readable, drains a bounded batch into one reused buffer and yields before the next
 * wait. closed_ is a plain flag, so close() belongs on the thread that runs read_frames().
 */
#include "relay/tap_port.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::relay {
namespace {

// Larger than any frame a device MTU allows.
constexpr std::size_t kReadBufferSize = 65536;
// Frames read before the loop lets the sessions run.
constexpr int kFramesPerTurn = 64;

}  // namespace

TapPort::TapPort(asio::io_context& io, UniqueFd device, std::string name)
    : device_(io, device.release()), name_(std::move(name)), buffer_(kReadBufferSize) {}

webtransport::Result<void> TapPort::write(std::span<const std::uint8_t> frame) {
  if (closed_) return webtransport::Error{"the TAP port is closed"};
  const ssize_t written = ::write(device_.native_handle(), frame.data(), frame.size());
  if (written < 0) return webtransport::Error{std::strerror(errno)};
  return {};
}

asio::awaitable<void> TapPort::read_frames(FrameHandler on_frame, spdlog::logger& log) {
  const auto executor = co_await asio::this_coro::executor;
  while (!closed_) {
    // as_tuple turns a failed wait into a value, so a cancellation by close() ends the loop
    // without an exception.
    const auto [error] = co_await device_.async_wait(
        asio::posix::descriptor_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (closed_ || error == asio::error::operation_aborted) break;
    if (error) {
      log.error("TAP device {}: {}", name_, error.message());
      break;
    }
    for (int taken = 0; taken < kFramesPerTurn && !closed_; ++taken) {
      const ssize_t length = ::read(device_.native_handle(), buffer_.data(), buffer_.size());
      // EAGAIN means the device is drained; both cases go back to waiting.
      if (length < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (length < 0) {
        // The device was deleted: it would be readable for ever without a frame.
        log.error("TAP device {}: {}; no more frames from it", name_, std::strerror(errno));
        co_return;
      }
      // The span points into buffer_, which the next read overwrites, so the handler must copy
      // what it keeps.
      on_frame({buffer_.data(), static_cast<std::size_t>(length)});
    }
    // Posting puts this coroutine behind handlers already queued, so a steady flow of frames
    // cannot hold the loop.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

void TapPort::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  device_.cancel(ignored);
}

}  // namespace orvane::relay
