#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "webtransport/bytes.h"
#include "webtransport/result.h"

namespace orvane::webtransport {

class SessionCore;

// What the client's and the server's session handles have in common: the datagrams of
// one established session. Each handle ends its session its own way when destroyed.
class DatagramSession {
 public:
  // Copies the payload and adds the session prefix. Never blocks: a datagram
  // that congestion control holds back waits in the send queue (at most 1 MiB and
  // 8192 datagrams), and one that is taken is never dropped for lack of room; only
  // one that no longer fits a path that shrank after it was taken is given up.
  // Fails with "not connected", "peer does not support datagrams",
  // "datagram payload too large" or "send queue full"; a refused datagram is not kept.
  Result<void> send_datagram(std::span<const std::uint8_t> payload);

  // Writes what send_datagram() queued now, rather than on the loop's next turn, which
  // is where the datagrams sent by one handler otherwise leave together.
  void flush();

  // True when send_datagram() would take any datagram that fits the session now.
  // After a false answer or a "send queue full" refusal the event callback is
  // called once the queue has room again.
  bool can_send_datagram() const;

  // Called on the loop thread, never from inside a call of this session, when a
  // datagram has been buffered for reading, the send queue has room again after
  // being full, or the session has ended; several of these may share one call.
  // Set while datagrams are buffered or after the end, it is called once soon.
  // Replaces the earlier callback; an empty function removes it, and so does
  // destroying the session. Remove it before what it refers to is destroyed.
  void set_event_callback(std::function<void()> callback);

  // The next datagram's payload without its prefix, or the error that ended the
  // session. Abandoning the wait loses nothing: datagrams stay buffered.
  asio::awaitable<Result<Bytes>> receive_datagram();

  // Without waiting: a datagram, the error that ended the session, or nothing yet.
  std::optional<Result<Bytes>> try_receive_datagram();
  // The same into a buffer of the caller's, whose old room the session keeps for a later
  // datagram: a reader that takes every datagram into one buffer costs no allocation. An
  // empty optional, or the error that ended the session, leaves `into` as it was.
  std::optional<Result<void>> try_receive_datagram(Bytes& into);

  // Completes when try_receive_datagram() has something to give, or at the deadline.
  asio::awaitable<void> wait_readable(std::chrono::steady_clock::time_point deadline);

  // False once the session is over (after this, sends fail with "not connected").
  bool is_open() const;

  // The QUIC connection's smoothed round-trip time, while it exists.
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const;

  // Datagrams that arrived and were dropped before anyone read them: past the receive
  // buffer's bounds (8192 datagrams, 16 MiB or the memory budget), or before the session
  // was open past the few kept for it.
  std::uint64_t datagrams_dropped_unread() const;

 protected:
  explicit DatagramSession(std::shared_ptr<SessionCore> core);
  DatagramSession(DatagramSession&&) noexcept;
  DatagramSession& operator=(DatagramSession&&) noexcept;
  ~DatagramSession();

  // The session's state without its event callback, leaving this handle empty; the
  // derived handle closes it.
  std::shared_ptr<SessionCore> release();
  SessionCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<SessionCore> core_;
};

}  // namespace orvane::webtransport
