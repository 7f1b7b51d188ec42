#include "webtransport/udp/server_endpoint.h"
#include "webtransport/quic/connection_id.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "webtransport/quic/stateless_reset.h"
#include "webtransport/session/core.h"
#include "webtransport/session/task_failure.h"
#include "webtransport/tls/server.h"
#include "webtransport/udp/port_load.h"
#include "webtransport/udp/socket_address.h"
#include "webtransport/udp/steering.h"

namespace orvane::webtransport {
namespace {

using quic::kConnectionIdLength;

// Datagrams a receiving system call takes; with the kernel's receive offload each may be a
// run of many packets.
constexpr std::size_t kReceiveBatch = 8;
// Errors on reading one after the other that end a round of reading.
constexpr int kMaxErrorsInARow = 8;
// What a connection holds before anything is buffered for it: the QUIC and TLS state
// (about 100 KB measured for one in the handshake) and the stream data its peer may send
// out of order, up to the connection's flow-control window.
constexpr std::uint64_t kConnectionWindow = 64 * 1024;
constexpr std::uint64_t kStreamWindow = 16 * 1024;
constexpr std::size_t kConnectionCharge = 128 * 1024 + kConnectionWindow;
// What an endpoint's share of a shared budget takes from it at a time.
constexpr std::size_t kBudgetShareChunk = 64 * 1024;
// A Retry token is good for this long after it was sent.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
constexpr std::size_t kResetSecretLength = 32;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string id_key(std::span<const std::uint8_t> id) {
  return {id.begin(), id.end()};
}

// A look-up by a packet's id makes no string: ids are longer than one kept without allocating.
std::string_view id_view(std::span<const std::uint8_t> id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

ServerEndpointState::ServerEndpointState(asio::io_context& io, ServerConfig config)
    : io_(io),
      config_(std::move(config)),
      socket_(io),
      // A budget shared with other threads is charged through this endpoint's share of it.
      budget_(config_.shared_budget
                  ? std::make_shared<MemoryBudget>(config_.shared_budget, kBudgetShareChunk)
                  : std::make_shared<MemoryBudget>(config_.memory_budget)),
      admission_(config_.shared_admission ? config_.shared_admission
                                          : std::make_shared<Admission>()) {}

ServerEndpointState::~ServerEndpointState() = default;

Result<void> ServerEndpointState::open() {
  auto credentials =
      tls::make_server_credentials(config_.certificate_file, config_.private_key_file);
  if (!credentials) return credentials.error();
  credentials_ = std::shared_ptr<gnutls_certificate_credentials_st>(std::move(credentials).value());
  if (gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size()) != 0) {
    return Error{"cannot make the Retry token key"};
  }

  asio::error_code ec;
  socket_.open(config_.listen_address.protocol(), ec);
  if (!ec && config_.listen_address.address().is_v6()) {
    socket_.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec && config_.shared_port) {
    socket_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  }
  if (!ec) socket_.bind(config_.listen_address, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec)
    return Error{"cannot listen on " + config_.listen_address.address().to_string() + ":" +
                 std::to_string(config_.listen_address.port()) + ": " + ec.message()};
  // The program is the group's: each socket attaching it again only replaces it.
  if (config_.shared_port && config_.shared_port->steer) {
    steered_ = attach_steering(socket_.native_handle());
  }
  buffers_ = enlarge_socket_buffers(socket_, config_.socket_buffer_bytes);
  reset_secret_ = config_.stateless_reset_secret;
  if (reset_secret_.empty()) {
    // Resets from this endpoint alone: a successor will not be believed.
    reset_secret_.resize(kResetSecretLength);
    (void)gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
  }
  writer_.emplace(socket_.native_handle(), config_.send_batching);
  reader_.emplace(socket_.native_handle(), kReceiveBatch);
  // One reader serves every session of the endpoint: without it all of them stall, so
  // a failure in it ends the process.
  asio::co_spawn(
      io_, [self = shared_from_this()] { return self->read_packets(); },
      fatal_on_exception("WebTransport server packet reader"));
  return {};
}

asio::ip::udp::endpoint ServerEndpointState::local_endpoint() const {
  asio::error_code ec;
  return socket_.local_endpoint(ec);
}

asio::awaitable<void> ServerEndpointState::read_packets() {
  asio::ip::udp::endpoint from;
  const auto on_packet = [&](const PacketReader::Packet& packet) {
    // Runs of packets from one peer share their address.
    if (packet.from_length != from.size() || std::memcmp(packet.from, from.data(), from.size())) {
      std::memcpy(from.data(), packet.from, packet.from_length);
      from.resize(packet.from_length);
    }
    route(packet.bytes, from);
  };
  while (!closed_) {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, kTuple);
    if (closed_ || ec == asio::error::operation_aborted) break;
    // Everything that has arrived is read before anything is answered, so that
    // acknowledgements and data leave in as few packets as possible. An error (ICMP about
    // one client) says nothing about the others: reading goes on until nothing waits.
    for (int errors = 0; !closed_ && errors < kMaxErrorsInARow;) {
      const std::error_code read = reader_->read(on_packet);
      if (read == std::errc::resource_unavailable_try_again ||
          read == std::errc::operation_would_block || (!read && reader_->drained())) {
        break;
      }
      errors = read ? errors + 1 : 0;
    }
    // Behind the sessions' consumers, which what was read has woken: a datagram passed on
    // from one session to another then leaves before the acknowledgements, a system call
    // each, that the answers send.
    if (!std::exchange(answer_posted_, true)) {
      asio::post(io_, [self = shared_from_this()] {
        self->answer_posted_ = false;
        self->answer_routed();
      });
    }
  }
}

void ServerEndpointState::answer_routed() {
  std::vector<std::shared_ptr<ServerSessionState>> routed;
  routed.swap(routed_);
  // A session that got several packets is answered once: a batch may hold thousands.
  std::sort(routed.begin(), routed.end());
  routed.erase(std::unique(routed.begin(), routed.end()), routed.end());
  // The answers to every session leave together.
  writer_->hold();
  for (const auto& session : routed) session->after_io();
  writer_->release();
}

void ServerEndpointState::route(std::span<const std::uint8_t> packet,
                                const asio::ip::udp::endpoint& from) {
  ngtcp2_version_cid ids{};
  const int rv =
      ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    negotiate_version({ids.dcid, ids.dcidlen}, {ids.scid, ids.scidlen}, from);
    return;
  }
  if (rv != 0) return;
  const auto found = connections_.find(id_view({ids.dcid, ids.dcidlen}));
  if (found != connections_.end()) {
    const std::shared_ptr<ServerSessionState> session = found->second;  // outlives the call
    session->receive_packet(packet);
    if (routed_.empty() || routed_.back() != session) routed_.push_back(session);
  } else if (closed_) {
    return;
  } else if (const auto owner = other_owner(packet, {ids.dcid, ids.dcidlen})) {
    // Before any reset: the connection is alive on another thread.
    config_.shared_port->hand_over(*owner, {.packet = Bytes(packet.begin(), packet.end()),
                                            .from = from,
                                            .kind = HandedPacket::Kind::ToOwner,
                                            .retry_original_id = std::nullopt});
  } else if ((packet[0] & 0x80) == 0) {
    answer_unknown(packet, {ids.dcid, ids.dcidlen}, from);
  } else if (const auto placed = placed_owner(id_key({ids.dcid, ids.dcidlen}))) {
    config_.shared_port->hand_over(*placed, {.packet = Bytes(packet.begin(), packet.end()),
                                             .from = from,
                                             .kind = HandedPacket::Kind::PlacedRepeat,
                                             .retry_original_id = std::nullopt});
  } else {
    start_connection(packet, from);
  }
}

std::optional<std::size_t> ServerEndpointState::placed_owner(const ConnectionId& client_id) {
  if (placed_.empty()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  while (!placed_order_.empty()) {
    const auto oldest = placed_.find(placed_order_.front());
    if (oldest != placed_.end() && oldest->second.until > now) break;
    if (oldest != placed_.end()) placed_.erase(oldest);
    placed_order_.pop_front();
  }
  const auto found = placed_.find(client_id);
  if (found == placed_.end()) return std::nullopt;
  return found->second.owner;
}

ServerStats ServerEndpointState::stats() const {
  ServerStats stats = *stats_;
  stats.connections = live_connections_;
  stats.handshakes = handshaking_.size();
  if (reader_) stats.socket_drops = reader_->dropped_unread().value_or(0);
  stats.memory_used = budget_->used();
  stats.memory_peak = budget_->peak();
  stats.memory_refused = budget_->refused();
  return stats;
}

ServerEndpointState::TokenCheck ServerEndpointState::check_token(
    const ngtcp2_pkt_hd& header, const asio::ip::udp::endpoint& from) {
  TokenCheck check;
  if (header.token.len == 0) return check;
  // Tokens of another kind (NEW_TOKEN) are never issued here: such an Initial is
  // treated as one without a token.
  if (header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return check;
  const quic::SocketAddress remote = to_socket_address(from);
  ngtcp2_cid original{};
  if (ngtcp2_crypto_verify_retry_token(
          &original, header.token.base, header.token.len, retry_secret_.data(),
          retry_secret_.size(), header.version,
          reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage), remote.length, &header.dcid,
          std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count(),
          now_ns()) != 0) {
    ++stats_->retry_tokens_refused;
    check.refused = true;
    return check;
  }
  check.original_dcid = original;
  return check;
}

void ServerEndpointState::send_retry(const ngtcp2_pkt_hd& header,
                                     const asio::ip::udp::endpoint& to) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kConnectionIdLength;
  if (gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen) != 0) return;
  // The answer to the Retry is steered back here, the one endpoint that can read its token.
  if (config_.shared_port) retry_scid.data[0] = config_.shared_port->index;
  const quic::SocketAddress remote = to_socket_address(to);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), header.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage), remote.length, &retry_scid,
      &header.dcid, now_ns());
  if (token_length < 0) return;
  std::array<std::uint8_t, 256> packet{};
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(
      packet.data(), packet.size(), header.version, &header.scid, &retry_scid, &header.dcid,
      token.data(), static_cast<std::size_t>(token_length));
  if (n <= 0) return;
  ++stats_->retries_sent;
  send_to({packet.data(), static_cast<std::size_t>(n)}, to);
}

void ServerEndpointState::end_handshake(const ServerSessionState* session) {
  const auto found = handshaking_.find(session);
  if (found == handshaking_.end()) return;
  admission_->end_handshake(found->second);
  handshaking_.erase(found);
}

void ServerEndpointState::answer_unknown(std::span<const std::uint8_t> packet,
                                         std::span<const std::uint8_t> dcid,
                                         const asio::ip::udp::endpoint& from) {
  // The client learns at once that its connection is gone, instead of at its idle
  // timeout; with the secret kept across a restart it believes the reset.
  if (auto reset = quic::stateless_reset_for(packet, dcid, reset_secret_)) send_to(*reset, from);
}

std::optional<std::size_t> ServerEndpointState::other_owner(
    std::span<const std::uint8_t> packet, std::span<const std::uint8_t> dcid) const {
  if (!config_.shared_port || dcid.size() != kConnectionIdLength) return std::nullopt;
  // An Initial carries the id the client chose, which names no endpoint: the endpoint whose
  // socket it reached admits the connection, and places it when the port is steered.
  const bool long_header = (packet[0] & 0x80) != 0;
  const bool initial = long_header && ((packet[0] & 0x30) >> 4) == 0;
  if (initial) return std::nullopt;
  const std::size_t owner = dcid[0];
  if (owner == config_.shared_port->index || owner >= config_.shared_port->count) {
    return std::nullopt;
  }
  return owner;
}

void ServerEndpointState::receive_handed_over(const HandedPacket& handed) {
  const std::span<const std::uint8_t> packet = handed.packet;
  const bool placed = handed.kind == HandedPacket::Kind::Placed;
  ngtcp2_version_cid ids{};
  const bool decoded =
      ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), kConnectionIdLength) == 0;
  const auto found = decoded && !closed_ ? connections_.find(id_view({ids.dcid, ids.dcidlen}))
                                         : connections_.end();
  if (found != connections_.end()) {
    if (placed) uncount(handed.from.address());  // started already by a repeat
    // The connection keeps answering the address it was opened from.
    const std::shared_ptr<ServerSessionState> session = found->second;
    session->receive_packet(packet);
    session->after_io();
    return;
  }
  ngtcp2_pkt_hd header{};
  if (placed) {
    if (!decoded || closed_ || ngtcp2_accept(&header, packet.data(), packet.size()) != 0) {
      uncount(handed.from.address());
      return;
    }
    std::optional<ngtcp2_cid> original;
    if (handed.retry_original_id) {
      original.emplace();
      ngtcp2_cid_init(&*original, handed.retry_original_id->data(),
                      handed.retry_original_id->size());
    }
    open_connection(packet, handed.from, header, original);
    answer_routed();
    return;
  }
  // It ended meanwhile; only the endpoint that issued the id can reset it believably.
  if (decoded && !closed_ && (packet[0] & 0x80) == 0) {
    answer_unknown(packet, {ids.dcid, ids.dcidlen}, handed.from);
  }
}

void ServerEndpointState::uncount(const asio::ip::address& source) {
  admission_->cancel(source);
  if (config_.shared_port && config_.shared_port->load) {
    config_.shared_port->load->remove(config_.shared_port->index);
  }
}

bool ServerEndpointState::place_elsewhere(std::span<const std::uint8_t> packet,
                                          const asio::ip::udp::endpoint& from,
                                          const std::optional<ngtcp2_cid>& original_dcid) {
  if (!config_.shared_port || !config_.shared_port->load) return false;
  const PortShare& share = *config_.shared_port;
  // Without steering every later packet of the connection would need a hand-over.
  if (!steered_) {
    share.load->add(share.index);
    return false;
  }
  const std::size_t owner = share.load->place(share.index);
  if (owner == share.index) return false;
  ngtcp2_version_cid ids{};
  (void)ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), kConnectionIdLength);
  // Until the client hears from the owner it repeats the Initial with the id it chose,
  // which steers it here again.
  ConnectionId client_id = id_key({ids.dcid, ids.dcidlen});
  placed_[client_id] = {.owner = owner,
                        .until = std::chrono::steady_clock::now() + config_.session_deadline};
  placed_order_.push_back(std::move(client_id));
  HandedPacket handed{.packet = Bytes(packet.begin(), packet.end()),
                      .from = from,
                      .kind = HandedPacket::Kind::Placed,
                      .retry_original_id = std::nullopt};
  if (original_dcid) {
    handed.retry_original_id.emplace(original_dcid->data,
                                     original_dcid->data + original_dcid->datalen);
  }
  share.hand_over(owner, std::move(handed));
  return true;
}

void ServerEndpointState::start_connection(std::span<const std::uint8_t> packet,
                                           const asio::ip::udp::endpoint& from) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
  const TokenCheck token = check_token(header, from);
  if (token.refused) return;
  const asio::ip::address source = from.address();
  switch (admission_->admit(source, token.original_dcid.has_value(),
                            {.max_connections = config_.max_connections,
                             .max_handshakes_per_source = config_.max_handshakes_per_source,
                             .retry_threshold = config_.retry_threshold})) {
    case Admission::Decision::Admit:
      break;
    case Admission::Decision::SourceFull:
      ++stats_->source_handshakes_refused;
      return;
    case Admission::Decision::NeedsRetry:
      send_retry(header, from);
      return;
    case Admission::Decision::Full:
      ++stats_->connections_refused;
      return;
  }
  if (place_elsewhere(packet, from, token.original_dcid)) return;
  open_connection(packet, from, header, token.original_dcid);
}

void ServerEndpointState::open_connection(std::span<const std::uint8_t> packet,
                                          const asio::ip::udp::endpoint& from,
                                          const ngtcp2_pkt_hd& header,
                                          std::optional<ngtcp2_cid> original_dcid) {
  const asio::ip::address source = from.address();
  BudgetCharge charge(budget_);
  if (!charge.add(kConnectionCharge)) {
    uncount(source);
    ++stats_->connections_refused;
    return;
  }

  const std::weak_ptr<ServerEndpointState> endpoint = weak_from_this();
  ServerSessionState::Callbacks callbacks{
      .send =
          [endpoint, from](std::span<const std::uint8_t> bytes) {
            if (auto self = endpoint.lock()) self->send_to(bytes, from);
          },
      .established =
          [endpoint](std::shared_ptr<ServerSessionState> session) {
            if (auto self = endpoint.lock()) {
              self->end_handshake(session.get());
              self->established_.push_back(std::move(session));
              self->accept_waiters_.notify_all();
            }
          },
      .finished =
          [endpoint](std::shared_ptr<ServerSessionState> session) {
            if (auto self = endpoint.lock()) self->forget(session);
          },
      .hold_packets =
          [endpoint] {
            if (auto self = endpoint.lock()) self->writer_->hold();
          },
      .release_packets =
          [endpoint] {
            if (auto self = endpoint.lock()) self->writer_->release();
          },
  };
  auto session = std::make_shared<ServerSessionState>(
      io_.get_executor(), from, callbacks,
      ServerSessionState::RequestLimits{.max_field_section_size = config_.max_field_section_size,
                                        .max_field_count = config_.max_field_count},
      stats_);
  const auto deadline =
      original_dcid ? config_.session_deadline : config_.unvalidated_session_deadline;
  const std::weak_ptr<ServerSessionState> weak_session = session;

  quic::ConnectionSettings settings;
  settings.idle_timeout = config_.idle_timeout;
  settings.keep_alive = std::chrono::nanoseconds(0);
  settings.handshake_timeout = deadline;
  settings.max_queued_datagram_bytes = kMaxQueuedDatagramBytes;
  settings.max_queued_datagrams = kMaxQueuedDatagrams;
  settings.stream_window = kStreamWindow;
  settings.connection_window = kConnectionWindow;
  settings.budget = budget_;
  quic::Connection::ServerOptions options{
      .local = to_socket_address(local_endpoint()),
      .remote = to_socket_address(from),
      .initial_header = header,
      .credentials = credentials_.get(),
      .settings = settings,
      .on_id_issued =
          [endpoint, weak_session](std::span<const std::uint8_t> id) {
            auto self = endpoint.lock();
            auto target = weak_session.lock();
            if (self && target) self->connections_[id_key(id)] = target;
          },
      .on_id_retired =
          [endpoint](std::span<const std::uint8_t> id) {
            if (auto self = endpoint.lock()) self->connections_.erase(id_key(id));
          },
      .retry_original_dcid = original_dcid,
      .retry_token =
          original_dcid ? Bytes(header.token.base, header.token.base + header.token.len) : Bytes{},
      .stateless_reset_secret = reset_secret_,
      .id_first_byte = config_.shared_port ? std::optional<std::uint8_t>(config_.shared_port->index)
                                           : std::nullopt,
  };
  auto connection = quic::Connection::make_server(std::move(options), *session, callbacks.send);
  if (!connection) {
    uncount(source);
    return;
  }
  session->attach(std::move(connection).value(), credentials_, std::move(charge));
  session->charge_received_to(budget_);
  session->set_max_early_datagrams(config_.max_early_datagrams);
  connections_[id_key(session->connection().source_id())] = session;
  // Retransmitted Initials still carry the id the client chose.
  connections_[id_key({header.dcid.data, header.dcid.datalen})] = session;
  ++live_connections_;
  handshaking_[session.get()] = source;
  session->start(deadline);
  session->receive_packet(packet);
  routed_.push_back(std::move(session));
}

void ServerEndpointState::negotiate_version(std::span<const std::uint8_t> dcid,
                                            std::span<const std::uint8_t> scid,
                                            const asio::ip::udp::endpoint& to) {
  std::array<std::uint8_t, 256> buffer{};
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused_random = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused_random, 1);
  // The reply swaps the ids: it goes back to the client's source id.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      buffer.data(), buffer.size(), unused_random, scid.data(), scid.size(), dcid.data(),
      dcid.size(), versions, std::size(versions));
  if (n > 0) send_to({buffer.data(), static_cast<std::size_t>(n)}, to);
}

void ServerEndpointState::send_to(std::span<const std::uint8_t> packet,
                                  const asio::ip::udp::endpoint& to) {
  writer_->write(packet, {reinterpret_cast<const std::byte*>(to.data()), to.size()});
}

void ServerEndpointState::forget(const std::shared_ptr<ServerSessionState>& session) {
  // Deferred: the session may still be running the call that ended it.
  asio::post(io_, [self = shared_from_this(), session] {
    std::erase_if(self->connections_, [&](const auto& entry) { return entry.second == session; });
    self->end_handshake(session.get());
    --self->live_connections_;
    self->admission_->end_connection();
    if (self->config_.shared_port && self->config_.shared_port->load) {
      self->config_.shared_port->load->remove(self->config_.shared_port->index);
    }
  });
}

asio::awaitable<Result<ServerSession>> ServerEndpointState::accept() {
  const auto self = shared_from_this();
  while (true) {
    // A session that ended before it was taken is still handed out: its first
    // receive tells how it ended.
    if (!established_.empty()) {
      auto session = std::move(established_.front());
      established_.pop_front();
      co_return ServerSession(std::move(session));
    }
    if (closed_) co_return Error{"the endpoint is closed"};
    co_await accept_waiters_.wait_until(io_.get_executor(),
                                        std::chrono::steady_clock::time_point::max());
  }
}

void ServerEndpointState::close() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<ServerSessionState>> sessions;
  for (const auto& [id, session] : connections_) sessions.push_back(session);
  for (const auto& session : sessions) session->close(0, "");
  connections_.clear();
  established_.clear();
  asio::error_code ignored;
  socket_.cancel(ignored);
  accept_waiters_.notify_all();
}

}  // namespace orvane::webtransport
