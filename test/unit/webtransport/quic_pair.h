#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "webtransport/quic/connection.h"
#include "webtransport/tls/handles.h"

namespace orvane::test {

using QuicClock = webtransport::quic::Clock;
using Bytes = std::vector<std::uint8_t>;

// Time that moves only when the test says so.
class FakeClock {
 public:
  QuicClock::time_point now() const { return now_; }
  void advance_to(QuicClock::time_point when) { now_ = std::max(now_, when); }

 private:
  // Far from zero, as a steady clock is, so that nothing mistakes it for "unset".
  QuicClock::time_point now_{std::chrono::hours(1000)};
};

// A period during which one direction loses this share of its packets (1: blackout).
struct LossWindow {
  std::chrono::milliseconds from;
  std::chrono::milliseconds until;
  double loss = 1.0;
};

// How one direction of the link treats packets: seeded random loss, duplication and
// reordering (a packet held back arrives after those sent shortly after it), a fixed
// one-way delay, and windows of heavier loss. Times count from the start of the pair.
struct LinkScript {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;
  std::chrono::milliseconds delay{10};
  std::chrono::milliseconds reorder_hold{4};
  std::vector<LossWindow> windows;
  std::uint32_t seed = 1;
};

// One direction of the link: packets in flight ordered by arrival time.
class ScriptedLink {
 public:
  ScriptedLink(LinkScript script, const FakeClock& clock, QuicClock::time_point start);

  void send(std::span<const std::uint8_t> packet);
  std::optional<QuicClock::time_point> next_arrival() const;
  // Takes every packet due by now, in arrival order.
  std::vector<Bytes> take_due();

  std::uint64_t sent() const { return sent_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  double loss_now() const;

  LinkScript script_;
  const FakeClock& clock_;
  QuicClock::time_point start_;
  std::mt19937 random_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::multimap<QuicClock::time_point, Bytes> in_flight_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
};

// What one end of the pair has seen.
struct EndRecord {
  bool handshake_completed = false;
  std::vector<std::uint64_t> datagrams;                // sequence numbers in arrival order
  std::optional<std::string> closed;                   // the reason the connection ended
  std::optional<std::chrono::milliseconds> closed_at;  // from the start of the pair
};

// A client and a server quic::Connection joined by two ScriptedLinks and driven by a
// FakeClock, as the sessions drive them: every packet batch that arrives is fed and
// then flushed once, and each connection's timer fires at its expiry(). Datagrams carry
// an 8-byte sequence number. Once the handshake is done each end opens a stream for the
// tail probe, as the sessions do with their control streams.
class QuicPair {
 public:
  enum class Side { Client, Server };

  struct Options {
    LinkScript to_server;
    LinkScript to_client;
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds keep_alive{10'000};
    // The server's stateless reset secret; empty: random tokens.
    Bytes reset_secret;
  };

  explicit QuicPair(Options options);
  ~QuicPair();
  QuicPair(const QuicPair&) = delete;
  QuicPair& operator=(const QuicPair&) = delete;

  // Runs until both ends have completed the handshake (or the cap passes); true on success.
  bool handshake(std::chrono::milliseconds cap = std::chrono::milliseconds(5'000));

  // Datagrams of `size` bytes that one side's application sends, evenly spaced.
  struct Traffic {
    Side from;
    double per_second;
    std::size_t size = 900;
  };

  // Lets time run for `duration` while the traffic is offered. Sequence numbers of each
  // side continue across calls.
  void run_for(std::chrono::milliseconds duration, const std::vector<Traffic>& traffic = {});

  // The server forgets its connection, as a restarted server would; from then on every
  // packet for it is answered by a Stateless Reset made with `secret` (if any).
  void restart_server(Bytes secret);

  void close(Side side, std::uint64_t code, std::string_view reason);

  const EndRecord& record(Side side) const;
  // When each datagram sent from `side` left the application, by sequence number.
  const std::vector<QuicClock::time_point>& offered(Side from) const;
  // Share of the datagrams sent from `from` in [begin, end) (times from the start) that
  // the other side received.
  double delivered_share(Side from, std::chrono::milliseconds begin,
                         std::chrono::milliseconds end) const;
  // The earliest time (from the start) from which every datagram sent from `from` until
  // `end` arrived; nullopt when even the last one was lost.
  std::optional<std::chrono::milliseconds> delivering_since(Side from,
                                                            std::chrono::milliseconds end) const;
  std::chrono::milliseconds elapsed() const;
  const ScriptedLink& link_to(Side side) const;

 private:
  struct End;

  End& end(Side side) const;
  // Runs every event due before `until`, then sets the clock to it.
  void run_events_until(QuicClock::time_point until);
  void deliver_to_client();
  void deliver_to_server();
  void accept_first_initial(std::span<const std::uint8_t> packet);
  void send_datagram(Side from, std::size_t size);

  Options options_;
  FakeClock clock_;
  QuicClock::time_point start_;
  ScriptedLink to_server_;
  ScriptedLink to_client_;
  webtransport::tls::CredentialsHandle client_credentials_;
  webtransport::tls::CredentialsHandle server_credentials_;
  std::unique_ptr<End> client_;
  std::unique_ptr<End> server_;
  std::optional<Bytes> restarted_secret_;
};

}  // namespace orvane::test
