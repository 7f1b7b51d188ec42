#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "relay/session_link.h"
#include "webtransport/result.h"

namespace orvane::relay {

class SwitchSide;

// A session whose connection runs on a worker thread, as the relay thread uses it: the
// calls of a WebTransport server session, carried over the session's link. Sending only
// queues the datagram for the worker; destroying the handle closes the session.
class RemoteSession {
 public:
  RemoteSession(std::shared_ptr<SessionLink> link, std::shared_ptr<SwitchSide> switch_side);
  RemoteSession(RemoteSession&&) noexcept = default;
  RemoteSession& operator=(RemoteSession&&) noexcept = delete;
  ~RemoteSession();

  // Fails with "not connected" once the session ended or was closed, and with "send queue
  // full" while the worker has not yet taken what was queued before.
  webtransport::Result<void> send_datagram(std::span<const std::uint8_t> payload);
  std::optional<webtransport::Result<webtransport::Bytes>> try_receive_datagram();
  // Every datagram received so far has been dealt with: what it led to is queued for the
  // sessions it went to. The worker may switch the session's frames itself again.
  void caught_up();
  asio::awaitable<void> wait_readable(std::chrono::steady_clock::time_point deadline);
  bool is_open() const;

  const std::string& path() const { return link_->path; }
  asio::ip::udp::endpoint peer() const { return link_->peer; }
  const ForwardingPort& port() const { return link_->port; }
  const std::shared_ptr<FrameIdCounter>& frame_ids() const { return link_->frame_ids; }
  // The frames the workers switched from and to this session without the relay thread.
  std::uint64_t switched_in() const { return link_->frames_in.load(std::memory_order_relaxed); }
  std::uint64_t switched_out() const { return link_->frames_out.load(std::memory_order_relaxed); }
  // When its worker last switched a frame of it; the epoch when never.
  std::chrono::steady_clock::time_point last_switched() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(link_->last_forwarded.load(std::memory_order_relaxed)));
  }

  void close(std::uint32_t code, std::string_view reason);
  // Whether the client still acknowledges what it is sent, within timeout.
  asio::awaitable<bool> answers_within(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<SessionLink> link_;
  std::shared_ptr<SwitchSide> switch_side_;
  std::uint64_t received_ = 0;
  bool closed_ = false;
};

}  // namespace orvane::relay
