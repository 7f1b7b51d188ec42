#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "webtransport/h3/capsule.h"
#include "webtransport/h3/frames.h"
#include "webtransport/quic/connection.h"
#include "webtransport/result.h"
#include "webtransport/session/memory_budget.h"
#include "webtransport/session/spare_buffers.h"
#include "webtransport/session/wake_list.h"

namespace orvane::webtransport {

// Bounds that keep a slow reader or a congested path from growing memory without limit.
inline constexpr std::size_t kMaxBufferedDatagrams = 8192;
inline constexpr std::size_t kMaxBufferedDatagramBytes = 16 << 20;
// The send queue: datagrams accepted by send_datagram() that wait for the congestion
// window. 1 MiB holds about a thousand full datagrams, tens of milliseconds of a fast
// path; past either bound sends are refused with "send queue full", never dropped.
inline constexpr std::size_t kMaxQueuedDatagramBytes = 1 << 20;
inline constexpr std::size_t kMaxQueuedDatagrams = 8192;
// Datagrams may overtake the CONNECT, so a few are kept until the session exists; a peer
// that never opens one cannot make more of them wait.
inline constexpr std::size_t kDefaultMaxEarlyDatagrams = 8;
inline constexpr std::uint64_t kH3NoError = 0x100;

// What both ends of a WebTransport session share once the QUIC connection exists:
// driving the connection's timer and writes, the datagrams of the session, the
// peer's control stream and the capsules that end the session.
class SessionCore : public quic::ConnectionHandler,
                    public std::enable_shared_from_this<SessionCore> {
 public:
  explicit SessionCore(asio::any_io_executor executor);
  ~SessionCore() override;

  Result<void> send_datagram(std::span<const std::uint8_t> payload);
  // See DatagramSession::flush.
  void flush();
  // True when send_datagram() would take any datagram within the payload limit now.
  // A false answer, like a "send queue full" refusal, asks for an event once room frees.
  bool can_send_datagram() const;
  // See Session::set_event_callback.
  void set_event_callback(std::function<void()> callback);
  std::optional<Result<Bytes>> try_receive_datagram();
  // See DatagramSession::try_receive_datagram(Bytes&).
  std::optional<Result<void>> try_receive_datagram(Bytes& into);
  asio::awaitable<void> wait_readable(std::chrono::steady_clock::time_point deadline);
  // Waits for try_receive_datagram(); an abandoned wait takes nothing.
  asio::awaitable<Result<Bytes>> receive_datagram();
  bool is_open() const { return stage_ == Stage::Established; }
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const {
    if (!connection_) return std::nullopt;
    return connection_->smoothed_rtt();
  }
  // See DatagramSession::datagrams_dropped_unread().
  std::uint64_t datagrams_dropped_unread() const { return datagrams_dropped_unread_; }

  // Feeds the connection's deadlines; started once the connection exists.
  void start_timer();
  // Writes what is pending and re-arms the timer; call after feeding packets.
  void after_io();
  // after_io() once a reader has taken what arrived; after the consumer's turn when an
  // event is on its way to it.
  void after_read();
  // Received datagrams are charged here until they are taken.
  void charge_received_to(std::shared_ptr<MemoryBudget> budget) {
    received_charge_ = BudgetCharge(budget);
    spare_received_ = SpareBuffers(kSpareReceivedRoom, std::move(budget));
  }
  void set_max_early_datagrams(std::size_t count) { max_early_datagrams_ = count; }

 protected:
  // Connecting: the QUIC handshake is done and the CONNECT is under way.
  enum class Stage { Handshaking, Connecting, Established, Closed };

  void establish(std::int64_t session_stream);
  // Our control stream also carries the connection's tail probes (see
  // quic::Connection::set_tail_probe) as reserved frames, which every peer skips.
  void carry_probes_on(std::int64_t control_stream);
  // Ends the session and closes the connection, which nothing else uses, with
  // this application error code and reason.
  void end(Error reason, std::uint64_t app_error_code = kH3NoError,
           std::string_view close_reason = "");
  // Called once when the session is over, to stop reading and release I/O.
  virtual void stop_io() = 0;
  // Packets written between these calls may leave together in one system call.
  virtual void hold_packets() = 0;
  virtual void release_packets() = 0;

  const UniStreamReader& on_peer_uni_stream(std::int64_t stream_id,
                                            std::span<const std::uint8_t> data);
  // A peer stream that closed or was reset needs no reader any more.
  void forget_peer_stream(std::int64_t stream_id) { peer_streams_.erase(stream_id); }
  // DATA on the session's stream once it is established: capsules, of which
  // only the close matters.
  void on_established_stream_frame(const H3Frame& frame, std::string_view closer);
  void on_datagram(std::span<const std::uint8_t> payload) override;
  void on_connection_closed(const Error& reason) override;
  void schedule_flush();
  // A received datagram was dropped: before the session existed, or past a bound.
  virtual void on_datagram_dropped(bool /*before_session*/) {}

  asio::any_io_executor executor_;
  // Declared before the connection so that it outlives the TLS session using it.
  std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
  std::unique_ptr<quic::Connection> connection_;
  Stage stage_ = Stage::Handshaking;
  std::optional<Error> failure_;
  std::int64_t session_stream_ = -1;
  std::optional<PeerSettings> peer_settings_;
  WakeList waiters_;

 private:
  void finish(Error reason);
  asio::awaitable<void> run_timer();
  void rearm_timer();
  bool has_send_room() const;
  // Delivers one event call from the loop, never from inside the caller's own call.
  void raise_event();
  // Calls the callback if an event is owed.
  void tell_event();

  asio::steady_timer timer_;
  bool flush_scheduled_ = false;
  std::map<std::int64_t, UniStreamReader> peer_streams_;
  CapsuleReader capsules_;
  std::deque<Bytes> received_;
  std::size_t received_bytes_ = 0;
  std::uint64_t datagrams_dropped_unread_ = 0;
  // Buffers that readers gave back (try_receive_datagram(Bytes&)), for the next datagrams.
  static constexpr std::size_t kSpareReceivedRoom = 64 * 1024;
  SpareBuffers spare_received_{kSpareReceivedRoom, nullptr};
  // The session's quarter stream id, ahead of every datagram sent.
  Bytes datagram_prefix_;
  std::function<void()> event_callback_;
  // An event is owed to the callback; a call of it is posted, or about to be made.
  bool event_pending_ = false;
  bool event_posted_ = false;
  // Someone saw the send queue full and waits to hear of room.
  mutable bool room_wanted_ = false;
  BudgetCharge received_charge_;
  std::size_t max_early_datagrams_ = kDefaultMaxEarlyDatagrams;
};

}  // namespace orvane::webtransport
