#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "webtransport/bytes.h"
#include "webtransport/result.h"

namespace orvane::worker {

// What the session loop needs of an established session. None of it waits: the
// loop learns through the event callback when to look again.
class SessionLink {
 public:
  virtual ~SessionLink() = default;

  // Accepts the datagram or says why not. An accepted datagram is never dropped
  // for lack of room; a full send queue refuses instead.
  virtual webtransport::Result<void> send_datagram(std::span<const std::uint8_t> payload) = 0;
  // Writes the accepted datagrams now instead of on the loop's next turn.
  virtual void flush() = 0;
  // Whether the send queue has room for another datagram.
  virtual bool can_send_datagram() const = 0;
  // A received datagram, the error that ended the session, or nothing yet.
  virtual std::optional<webtransport::Result<webtransport::Bytes>> try_receive_datagram() = 0;
  // Called on the loop's thread, never from inside a call above, when a datagram
  // can be received, the send queue has room again or the session has ended. An
  // empty callback removes it.
  virtual void set_event_callback(std::function<void()> callback) = 0;
  // The transport's smoothed round-trip time, for the client's counters; nothing when
  // the session cannot tell.
  virtual std::optional<std::chrono::nanoseconds> smoothed_rtt() const { return std::nullopt; }
  // What arrived and was dropped before the loop took it, for the client's counters: the
  // kernel's count of packets dropped at the socket (it wraps at 2^32), and the session's of
  // datagrams dropped past its buffer. Both start at 0 with each session; the first is
  // nothing where the system does not tell.
  virtual std::optional<std::uint32_t> packets_dropped_unread() const { return std::nullopt; }
  virtual std::uint64_t datagrams_dropped_unread() const { return 0; }
};

}  // namespace orvane::worker
