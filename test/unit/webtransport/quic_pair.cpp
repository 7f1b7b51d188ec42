/*
 * Simulates a QUIC client and server in one process, with no sockets and no real time. Each
 * connection's send callback puts packets on a ScriptedLink, which drops, delays or duplicates
 * them. run_events_until() jumps the shared clock to the next arrival or timer, feeds what is due
 * to the connections and fires expired timers. The server's connection does not exist until a
 * client packet that can open one arrives. A datagram's sequence number is its index in the
 * sender's offered times, and the delivery statistics use that to match them with what the
 * receiver recorded.
 */
#include "webtransport/quic_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "webtransport/quic/stateless_reset.h"
#include "webtransport/test_certificates.h"
#include "webtransport/tls/client.h"
#include "webtransport/tls/server.h"

namespace orvane::test {
namespace {

namespace quic = webtransport::quic;
using namespace std::chrono_literals;

// Short-header packets do not carry the length of their destination connection ID, so the decoder
// in deliver_to_server() must be told it. It has to match the length of the IDs the client
// addresses the server by.
constexpr std::size_t kConnectionIdLength = 16;
// An HTTP/3 reserved frame type with an empty payload: what the sessions use.
const Bytes kProbe{0x21, 0x00};
// A timer that fires without moving its deadline would spin a real loop; here it fails.
constexpr int kMaxEventsAtOneInstant = 100'000;

quic::SocketAddress loopback(std::uint16_t port) {
  quic::SocketAddress address;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&address.storage, &in, sizeof in);
  address.length = sizeof in;
  return address;
}

// Little-endian, padded with zeros: sequence 258 starts 02 01 00. Sizes below 8 are raised to 8 so
// that the number always fits.
Bytes sequence_payload(std::uint64_t sequence, std::size_t size) {
  Bytes payload(std::max<std::size_t>(size, 8));
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return payload;
}

// Inverse of sequence_payload(). Bytes missing from a short payload read as zero; the widening
// cast comes before the shift because shifts reach 56 bits.
std::uint64_t sequence_of(std::span<const std::uint8_t> payload) {
  std::uint64_t sequence = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(payload.size()); ++i) {
    sequence |= static_cast<std::uint64_t>(payload[i]) << (8 * i);
  }
  return sequence;
}

template <class T>
T must(webtransport::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text());
  return std::move(result).value();
}

}  // namespace

// The seed is read from script_, not from the moved-from parameter, which works because script_ is
// declared before random_.
ScriptedLink::ScriptedLink(LinkScript script, const FakeClock& clock, QuicClock::time_point start)
    : script_(std::move(script)), clock_(clock), start_(start), random_(script_.seed) {}

double ScriptedLink::loss_now() const {
  const auto since_start = clock_.now() - start_;
  for (const LossWindow& window : script_.windows) {
    // Windows are half-open and the first match replaces the base loss rather than adding to it:
    // with 100 ms to 200 ms, a packet sent at 100 ms is inside and one at 200 ms is not.
    if (since_start >= window.from && since_start < window.until) return window.loss;
  }
  return script_.loss;
}

void ScriptedLink::send(std::span<const std::uint8_t> packet) {
  ++sent_;
  // Every draw is made for every packet, so that one script's decisions do not shift
  // when another of its rates changes.
  const double lose = uniform_(random_);
  const double duplicate = uniform_(random_);
  const double reorder = uniform_(random_);
  // Draws lie in [0, 1), so a rate of 0 loses nothing and a rate of 1 loses everything. A lost
  // packet is not duplicated either.
  if (lose < loss_now()) {
    ++dropped_;
    return;
  }
  auto arrival = clock_.now() + script_.delay;
  // With a 10 ms delay and a 4 ms hold, a packet held at 0 ms arrives at 14 ms, behind one sent at
  // 3 ms that arrives at 13 ms.
  if (reorder < script_.reorder) arrival += script_.reorder_hold;
  // Equal arrival times keep their insertion order in a multimap, so packets are reordered by the
  // script alone.
  in_flight_.emplace(arrival, Bytes(packet.begin(), packet.end()));
  if (duplicate < script_.duplicate) {
    in_flight_.emplace(arrival + 1ms, Bytes(packet.begin(), packet.end()));
  }
}

std::optional<QuicClock::time_point> ScriptedLink::next_arrival() const {
  if (in_flight_.empty()) return std::nullopt;
  return in_flight_.begin()->first;
}

std::vector<Bytes> ScriptedLink::take_due() {
  std::vector<Bytes> due;
  // Must include packets due exactly now: the event loop moves the clock to precisely that time,
  // and leaving them would make it find the same event again.
  while (!in_flight_.empty() && in_flight_.begin()->first <= clock_.now()) {
    due.push_back(std::move(in_flight_.begin()->second));
    in_flight_.erase(in_flight_.begin());
  }
  return due;
}

struct QuicPair::End : quic::ConnectionHandler {
  End(const FakeClock& clock, QuicClock::time_point start) : clock(clock), start(start) {}

  void on_handshake_completed() override {
    record.handshake_completed = true;
    // As the sessions do with their control stream.
    if (auto stream = connection->open_uni_stream()) {
      connection->set_tail_probe(stream.value(), kProbe);
    }
  }
  void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) override {}
  void on_stream_reset(std::int64_t, std::uint64_t) override {}
  void on_stream_closed(std::int64_t, std::uint64_t) override {}
  void on_datagram(std::span<const std::uint8_t> payload) override {
    record.datagrams.push_back(sequence_of(payload));
  }
  void on_connection_closed(const webtransport::Error& reason) override {
    // The first reason stands, so a later notification does not overwrite what close() recorded.
    if (record.closed) return;
    record.closed = reason.text();
    record.closed_at = since_start();
  }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  }

  // Also false for a server that has not yet accepted a connection.
  bool open() const { return connection && !connection->is_closed(); }

  const FakeClock& clock;
  QuicClock::time_point start;
  EndRecord record;
  std::unique_ptr<quic::Connection> connection;
  std::vector<QuicClock::time_point> offered;
};

// The links and both ends keep references to clock_, and start_ is read from it, so clock_ must
// stay declared ahead of them in the class.
QuicPair::QuicPair(Options options)
    : options_(std::move(options)),
      start_(clock_.now()),
      to_server_(options_.to_server, clock_, start_),
      to_client_(options_.to_client, clock_, start_),
      client_credentials_(
          must(webtransport::tls::make_client_credentials(webtransport::PinnedCertificates{}))),
      server_credentials_(must(webtransport::tls::make_server_credentials(
          TestCertificates::instance().cert("good"), TestCertificates::instance().key("good")))),
      client_(std::make_unique<End>(clock_, start_)),
      server_(std::make_unique<End>(clock_, start_)) {
  quic::Connection::ClientOptions client_options{
      .local = loopback(50000),
      .remote = loopback(4433),
      .server_name = "",
      .credentials = client_credentials_.get(),
      .verifier = {},
      .settings = {.idle_timeout = options_.idle_timeout,
                   .keep_alive = options_.keep_alive,
                   .handshake_timeout = 10s,
                   .max_queued_datagram_bytes = 1 << 20,
                   .max_queued_datagrams = 8192,
                   .now = [this] { return clock_.now(); }},
  };
  client_->connection = must(quic::Connection::make_client(
      std::move(client_options), *client_,
      [this](std::span<const std::uint8_t> packet) { to_server_.send(packet); }));
  // No arrival has triggered a flush yet, so this one puts the client's first packets on the link.
  client_->connection->flush();
}

// Defined here because destroying the unique_ptr members needs the complete End type.
QuicPair::~QuicPair() = default;

QuicPair::End& QuicPair::end(Side side) const {
  return side == Side::Client ? *client_ : *server_;
}

// Creates the server's connection but does not feed it the packet; deliver_to_server() does that
// next. A packet that cannot open a connection is ignored, and a later one may still succeed.
void QuicPair::accept_first_initial(std::span<const std::uint8_t> packet) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
  // Options::keep_alive goes to the client alone; the server is given 0s.
  quic::Connection::ServerOptions server_options{
      .local = loopback(4433),
      .remote = loopback(50000),
      .initial_header = header,
      .credentials = server_credentials_.get(),
      .settings = {.idle_timeout = options_.idle_timeout,
                   .keep_alive = 0s,
                   .handshake_timeout = 10s,
                   .max_queued_datagram_bytes = 1 << 20,
                   .max_queued_datagrams = 8192,
                   .now = [this] { return clock_.now(); }},
      .on_id_issued = {},
      .on_id_retired = {},
      .retry_original_dcid = std::nullopt,
      .retry_token = {},
      .stateless_reset_secret = options_.reset_secret,
  };
  server_->connection = must(quic::Connection::make_server(
      std::move(server_options), *server_,
      [this](std::span<const std::uint8_t> bytes) { to_client_.send(bytes); }));
}

void QuicPair::deliver_to_server() {
  for (const Bytes& packet : to_server_.take_due()) {
    // Once restarted, the old connection object still exists but gets no packets, flushes or timer
    // calls from the event loop.
    if (restarted_secret_) {
      ngtcp2_version_cid ids{};
      if (ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), kConnectionIdLength) !=
          0) {
        continue;
      }
      if (auto reset =
              quic::stateless_reset_for(packet, {ids.dcid, ids.dcidlen}, *restarted_secret_)) {
        to_client_.send(*reset);
      }
      continue;
    }
    // A closed connection is still non-null, so later packets do not open a second one.
    if (!server_->connection) accept_first_initial(packet);
    if (server_->open()) server_->connection->receive_packet(packet);
  }
  if (server_->open() && !restarted_secret_) server_->connection->flush();
}

void QuicPair::deliver_to_client() {
  // Taken even when the client is closed: packets left in the link would keep next_arrival() in
  // the past and stall the event loop at one instant.
  const auto packets = to_client_.take_due();
  if (!client_->open()) return;
  for (const Bytes& packet : packets) client_->connection->receive_packet(packet);
  if (client_->open()) client_->connection->flush();
}

void QuicPair::run_events_until(QuicClock::time_point until) {
  int at_this_instant = 0;
  auto last = clock_.now();
  for (;;) {
    std::optional<QuicClock::time_point> next;
    const auto consider = [&](std::optional<QuicClock::time_point> at) {
      if (at && (!next || *at < *next)) next = at;
    };
    consider(to_server_.next_arrival());
    consider(to_client_.next_arrival());
    for (End* end : {client_.get(), server_.get()}) {
      if (end->open() && !(end == server_.get() && restarted_secret_)) {
        consider(end->connection->expiry());
      }
    }
    // Events due exactly at `until` still run; only later ones wait for the next call.
    if (!next || *next > until) break;
    clock_.advance_to(*next);
    // The clock never moves back, so a deadline already in the past also counts as the same
    // instant.
    if (clock_.now() == last) {
      if (++at_this_instant > kMaxEventsAtOneInstant) {
        throw std::runtime_error("a connection's timer fires without moving on");
      }
    } else {
      at_this_instant = 0;
      last = clock_.now();
    }

    // Arrivals go before timers, since a packet may move or cancel a deadline. With the server
    // first, a reply on a link without delay reaches the client in the same pass.
    deliver_to_server();
    deliver_to_client();
    for (End* end : {client_.get(), server_.get()}) {
      if (!end->open() || (end == server_.get() && restarted_secret_)) continue;
      // Read again because the deliveries above may have changed it.
      const auto expiry = end->connection->expiry();
      if (expiry && *expiry <= clock_.now()) {
        end->connection->handle_expiry();
        end->connection->flush();
      }
    }
  }
  clock_.advance_to(until);
}

bool QuicPair::handshake(std::chrono::milliseconds cap) {
  const auto give_up = clock_.now() + cap;
  while (clock_.now() < give_up &&
         !(client_->record.handshake_completed && server_->record.handshake_completed)) {
    // Steps of 1 ms let the loop notice completion soon after it happens instead of running to the
    // cap.
    run_events_until(std::min(give_up, clock_.now() + 1ms));
  }
  // The client's Finished and the server's HANDSHAKE_DONE settle before traffic starts.
  run_events_until(clock_.now() + 100ms);
  // Checked after the settling time, so a handshake that completes within those extra 100 ms also
  // succeeds. A failed call with a 5,000 ms cap ends at 5,100 ms.
  return client_->record.handshake_completed && server_->record.handshake_completed;
}

void QuicPair::send_datagram(Side from, std::size_t size) {
  End& sender = end(from);
  if (!sender.open()) return;
  // Taken before the push, so the number equals the index of its entry in `offered`.
  const std::uint64_t sequence = sender.offered.size();
  sender.offered.push_back(clock_.now());
  // One the queue refuses counts as offered and lost: the application wanted it sent.
  if (sender.connection->queue_datagram(sequence_payload(sequence, size))) {
    sender.connection->flush();
  }
}

void QuicPair::run_for(std::chrono::milliseconds duration, const std::vector<Traffic>& traffic) {
  const auto until = clock_.now() + duration;
  // (time, index of the traffic): every send of the period in time order.
  std::vector<std::tuple<QuicClock::time_point, std::size_t>> sends;
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    // 50 per second gives 20 ms, so one second holds 50 sends, from 0 to 980 ms. The rate must be
    // positive and low enough that the interval does not truncate to zero, or the loop below would
    // not advance.
    const auto interval = std::chrono::duration_cast<QuicClock::duration>(
        std::chrono::duration<double>(1.0 / traffic[i].per_second));
    for (auto at = clock_.now(); at < until; at += interval) sends.emplace_back(at, i);
  }
  // Sends were appended one traffic at a time, but the clock cannot go back, so they must be
  // merged by time. Ties go in traffic order.
  std::sort(sends.begin(), sends.end());
  for (const auto& [at, index] : sends) {
    run_events_until(at);
    send_datagram(traffic[index].from, traffic[index].size);
  }
  run_events_until(until);
}

void QuicPair::restart_server(Bytes secret) {
  restarted_secret_ = std::move(secret);
}

void QuicPair::close(Side side, std::uint64_t code, std::string_view reason) {
  End& closing = end(side);
  if (!closing.open()) return;
  closing.connection->close(code, reason);
  // Set after the call, replacing any reason a callback recorded during it.
  closing.record.closed = "closed here";
  closing.record.closed_at = closing.since_start();
}

const EndRecord& QuicPair::record(Side side) const {
  return end(side).record;
}

const std::vector<QuicClock::time_point>& QuicPair::offered(Side from) const {
  return end(from).offered;
}

// Links are named by their receiver: link_to(Client) carries what the server sent.
const ScriptedLink& QuicPair::link_to(Side side) const {
  return side == Side::Client ? to_client_ : to_server_;
}

std::chrono::milliseconds QuicPair::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_);
}

namespace {

// Duplicates count once and numbers never offered are ignored: four offered and {0, 2, 2} received
// give true, false, true, false.
std::vector<bool> arrived(const std::vector<QuicClock::time_point>& offered,
                          const EndRecord& receiver) {
  std::vector<bool> seen(offered.size(), false);
  for (const std::uint64_t sequence : receiver.datagrams) {
    if (sequence < seen.size()) seen[sequence] = true;
  }
  return seen;
}

}  // namespace

double QuicPair::delivered_share(Side from, std::chrono::milliseconds begin,
                                 std::chrono::milliseconds end_at) const {
  const auto& sent = offered(from);
  const auto seen = arrived(sent, record(from == Side::Client ? Side::Server : Side::Client));
  std::size_t offered_count = 0;
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Selects by sending time, so a datagram sent in the period counts even if it arrived after
    // it. One still in flight counts as lost.
    if (sent[i] < start_ + begin || sent[i] >= start_ + end_at) continue;
    ++offered_count;
    if (seen[i]) ++delivered;
  }
  // 45 of 50 gives 0.9. A period with nothing offered gives 0.0, the same as total loss.
  return offered_count == 0 ? 0.0 : static_cast<double>(delivered) / offered_count;
}

std::optional<std::chrono::milliseconds> QuicPair::delivering_since(
    Side from, std::chrono::milliseconds end_at) const {
  const auto& sent = offered(from);
  const auto seen = arrived(sent, record(from == Side::Client ? Side::Server : Side::Client));
  std::optional<std::chrono::milliseconds> since;
  // Walks back from the newest datagram to the first gap: sent at 0, 20, 40 and 60 ms with the one
  // at 20 lost, the result is 40 ms. It is also nullopt when nothing was offered before `end_at`.
  for (std::size_t i = sent.size(); i-- > 0;) {
    if (sent[i] >= start_ + end_at) continue;
    if (!seen[i]) break;
    since = std::chrono::duration_cast<std::chrono::milliseconds>(sent[i] - start_);
  }
  return since;
}

}  // namespace orvane::test
