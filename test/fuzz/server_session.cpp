// Arbitrary stream and datagram bytes from a client into a server session. A real
// client QUIC connection and the server session exchange packets in memory; after the
// handshake the input says what the client writes on which stream, and when packets
// are carried. Whatever it writes, a session the server holds as established has had
// its 200 sent to the client.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "fuzz_check.h"
#include "relay/certificate.h"
#include "webtransport/h3/frames.h"
#include "webtransport/h3/qpack.h"
#include "webtransport/quic/connection.h"
#include "webtransport/server.h"
#include "webtransport/session/memory_budget.h"
#include "webtransport/session/server_session.h"
#include "webtransport/tls/client.h"
#include "webtransport/tls/server.h"
#include "webtransport/udp/socket_address.h"

namespace wt = orvane::webtransport;
using wt::Bytes;

namespace {

struct Credentials {
  orvane::relay::GeneratedCertificate certificate;
  std::shared_ptr<gnutls_certificate_credentials_st> server;
  wt::tls::CredentialsHandle client;
};

const Credentials& credentials() {
  static const Credentials made = [] {
    auto certificate =
        orvane::relay::GeneratedCertificate::create(std::chrono::system_clock::now());
    auto server = wt::tls::make_server_credentials(certificate.value().certificate_file(),
                                                   certificate.value().private_key_file());
    auto client = wt::tls::make_client_credentials(wt::PinnedCertificates{});
    return Credentials{
        std::move(certificate).value(),
        std::shared_ptr<gnutls_certificate_credentials_st>(std::move(server).value()),
        std::move(client).value()};
  }();
  return made;
}

// The client's side: what arrives on each of its streams.
struct ClientPeer : wt::quic::ConnectionHandler {
  bool handshake_completed = false;
  std::map<std::int64_t, Bytes> received;

  void on_handshake_completed() override { handshake_completed = true; }
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool) override {
    Bytes& bytes = received[id];
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  void on_stream_reset(std::int64_t, std::uint64_t) override {}
  void on_stream_closed(std::int64_t, std::uint64_t) override {}
  void on_datagram(std::span<const std::uint8_t>) override {}
  void on_connection_closed(const wt::Error&) override {}
};

const wt::quic::ConnectionSettings kSettings{.idle_timeout = std::chrono::seconds(30),
                                             .keep_alive = std::chrono::nanoseconds(0),
                                             .handshake_timeout = std::chrono::seconds(10)};

class Pair {
 public:
  Pair() {
    client_ = wt::quic::Connection::make_client(
                  {.local = wt::to_socket_address(client_address_),
                   .remote = wt::to_socket_address(server_address_),
                   .server_name = "localhost",
                   .credentials = credentials().client.get(),
                   .verifier = [](gnutls_session_t) { return std::nullopt; },
                   .settings = kSettings},
                  peer_,
                  [this](std::span<const std::uint8_t> packet) {
                    to_server_.emplace_back(packet.begin(), packet.end());
                  })
                  .value();
  }

  ~Pair() {
    if (session_) session_->close(0, "");
    session_.reset();
  }

  // Carries packets both ways until neither side has more to say now.
  void pump() {
    for (int round = 0; round < 64; ++round) {
      client_->flush();
      if (to_server_.empty() && to_client_.empty()) return;
      while (!to_server_.empty()) {
        const Bytes packet = std::move(to_server_.front());
        to_server_.pop_front();
        if (!session_ && !start_session(packet)) continue;
        if (session_) session_->receive_packet(packet);
      }
      if (session_) session_->after_io();
      io_.poll();
      io_.restart();
      while (!to_client_.empty()) {
        const Bytes packet = std::move(to_client_.front());
        to_client_.pop_front();
        client_->receive_packet(packet);
      }
    }
  }

  // Pumps, and lets both sides' timers run, until done() holds or neither side has
  // anything due soon: data held back by pacing or a lost-looking packet still arrives,
  // however slowly the machine runs.
  template <class Done>
  void settle(Done done) {
    for (int round = 0; round < 200 && !done(); ++round) {
      pump();
      if (done()) return;
      const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      const auto due = client_->expiry();
      if (due && *due <= soon) {
        std::this_thread::sleep_until(*due);
        client_->handle_expiry();
      } else if (!session_ || session_->is_open() == false) {
        return;
      }
      // The server's timer is its session's own; the loop runs it when due.
      io_.run_for(std::chrono::milliseconds(1));
      io_.restart();
    }
  }

  wt::quic::Connection& client() { return *client_; }
  const ClientPeer& peer() const { return peer_; }
  // Established and not ended since.
  bool session_open() const { return established_ && session_ && session_->is_open(); }

 private:
  bool start_session(const Bytes& packet) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return false;
    wt::ServerSessionState::Callbacks callbacks{
        .send =
            [this](std::span<const std::uint8_t> bytes) {
              to_client_.emplace_back(bytes.begin(), bytes.end());
            },
        .established = [this](std::shared_ptr<wt::ServerSessionState>) { established_ = true; },
        .finished = nullptr,
    };
    session_ = std::make_shared<wt::ServerSessionState>(
        io_.get_executor(), client_address_, callbacks, wt::ServerSessionState::RequestLimits{},
        std::make_shared<wt::ServerStats>());
    auto connection =
        wt::quic::Connection::make_server({.local = wt::to_socket_address(server_address_),
                                           .remote = wt::to_socket_address(client_address_),
                                           .initial_header = header,
                                           .credentials = credentials().server.get(),
                                           .settings = kSettings,
                                           .on_id_issued = nullptr,
                                           .on_id_retired = nullptr},
                                          *session_, callbacks.send);
    FUZZ_CHECK(connection);
    session_->attach(std::move(connection).value(), credentials().server, wt::BudgetCharge());
    session_->start(std::chrono::seconds(10));
    return true;
  }

  const asio::ip::udp::endpoint client_address_{asio::ip::make_address("127.0.0.1"), 50000};
  const asio::ip::udp::endpoint server_address_{asio::ip::make_address("127.0.0.1"), 4433};
  asio::io_context io_;
  ClientPeer peer_;
  std::deque<Bytes> to_server_;
  std::deque<Bytes> to_client_;
  std::unique_ptr<wt::quic::Connection> client_;
  std::shared_ptr<wt::ServerSessionState> session_;
  bool established_ = false;
};

// Whether any request stream brought the client a HEADERS frame with :status 200.
bool client_saw_200(const ClientPeer& peer) {
  for (const auto& [id, bytes] : peer.received) {
    if ((id & 0x3) != 0) continue;
    wt::FrameReader reader;
    reader.feed(bytes);
    while (auto frame = reader.next()) {
      if (frame->type != wt::kFrameHeaders) continue;
      auto fields = wt::qpack_decode(frame->payload);
      if (!fields) continue;
      for (const auto& field : fields.value()) {
        if (field.name == ":status" && field.value == "200") return true;
      }
    }
  }
  return false;
}

Bytes connect_request() {
  return wt::encode_frame(
      wt::kFrameHeaders,
      wt::qpack_encode(wt::webtransport_connect_headers("localhost:4433", "/vm")).value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Pair pair;
  pair.pump();
  if (!pair.peer().handshake_completed) return 0;

  std::vector<std::int64_t> bidi, uni;
  std::set<std::int64_t> finished;
  const auto stream = [&](std::vector<std::int64_t>& streams, bool bidirectional) {
    const std::size_t k = input.ConsumeIntegralInRange<std::size_t>(0, 3);
    while (streams.size() <= k) {
      auto opened =
          bidirectional ? pair.client().open_bidi_stream() : pair.client().open_uni_stream();
      if (!opened) return std::optional<std::int64_t>();
      streams.push_back(opened.value());
    }
    return std::optional<std::int64_t>(streams[k]);
  };
  const auto write = [&](std::optional<std::int64_t> id, Bytes bytes) {
    const bool fin = input.ConsumeBool();
    if (!id || finished.contains(*id)) return;
    if (fin) finished.insert(*id);
    pair.client().write_stream(*id, std::move(bytes), fin);
  };

  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        const auto id = stream(bidi, true);
        write(id, input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 300)));
        break;
      }
      case 1: {
        const auto id = stream(uni, false);
        write(id, input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 300)));
        break;
      }
      case 2: {
        // At least the session's prefix: ngtcp2 cannot encode an empty DATAGRAM frame.
        Bytes datagram = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(1, 1200));
        if (!datagram.empty()) (void)pair.client().queue_datagram(std::move(datagram));
        break;
      }
      case 3:
        pair.pump();
        break;
      // Well-formed pieces, so that short inputs reach an established session.
      case 4:
        write(stream(bidi, true), connect_request());
        break;
      case 5:
        write(stream(uni, false), wt::encode_control_stream_start(wt::client_settings()));
        break;
    }
  }
  pair.settle([&pair] { return !pair.session_open() || client_saw_200(pair.peer()); });
  if (pair.session_open()) FUZZ_CHECK(client_saw_200(pair.peer()));
  return 0;
}
