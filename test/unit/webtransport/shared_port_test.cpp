// Endpoints of two threads on one UDP port. Steered, every packet reaches the socket of the
// endpoint that owns its connection and new connections go to the endpoint holding fewest;
// without steering a client whose source port changes reaches the other endpoint's socket,
// which hands its packets to the owner.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "webtransport/client.h"
#include "webtransport/run_on_loop.h"
#include "webtransport/server.h"
#include "webtransport/test_certificates.h"
#include "webtransport/udp/port_load.h"

namespace orvane::webtransport {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::TestCertificates;

constexpr std::size_t kEndpoints = 2;

// Two echoing endpoints sharing a port, each on its own thread.
class SharedPortServer {
 public:
  explicit SharedPortServer(bool steer) {
    std::uint16_t port = 0;
    for (std::size_t i = 0; i < kEndpoints; ++i) {
      ServerConfig config;
      config.listen_address = {asio::ip::make_address("127.0.0.1"), port};
      config.certificate_file = TestCertificates::instance().cert("good");
      config.private_key_file = TestCertificates::instance().key("good");
      config.shared_port = PortShare{
          .index = static_cast<std::uint8_t>(i),
          .count = kEndpoints,
          .hand_over =
              [this](std::size_t owner, HandedPacket packet) {
                if (packet.kind == HandedPacket::Kind::ToOwner) ++handed_over_;
                asio::post(workers_[owner].io, [this, owner, packet = std::move(packet)] {
                  if (workers_[owner].endpoint)
                    workers_[owner].endpoint->receive_handed_over(packet);
                });
              },
          .load = load_,
          .steer = steer,
      };
      auto endpoint = ServerEndpoint::create(workers_[i].io, config);
      if (!endpoint) throw std::runtime_error(endpoint.error().text());
      workers_[i].endpoint.emplace(std::move(endpoint).value());
      port = workers_[i].endpoint->local_endpoint().port();
    }
    port_ = port;
    for (auto& worker : workers_) {
      asio::co_spawn(worker.io, echo(*worker.endpoint), asio::detached);
      worker.thread = std::thread([&worker] { worker.io.run(); });
    }
  }
  ~SharedPortServer() {
    for (auto& worker : workers_) {
      asio::post(worker.io, [&worker] {
        worker.endpoint.reset();
        worker.work.reset();
      });
      worker.thread.join();
    }
  }

  std::uint16_t port() const { return port_; }
  bool steered() const { return workers_.back().endpoint->steered(); }
  std::vector<std::size_t> connections() const { return load_->counts(); }
  std::size_t handed_over() const { return handed_over_; }

 private:
  struct Worker {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::optional<ServerEndpoint> endpoint;
    std::thread thread;
  };

  static asio::awaitable<void> echo(ServerEndpoint& endpoint) {
    for (;;) {
      auto accepted = co_await endpoint.accept();
      if (!accepted) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(accepted).value()),
                     asio::detached);
    }
  }

  static asio::awaitable<void> echo(ServerSession session) {
    for (;;) {
      auto datagram = co_await session.receive_datagram();
      if (!datagram) co_return;
      (void)session.send_datagram(datagram.value());
    }
  }

  std::shared_ptr<PortLoad> load_ = std::make_shared<PortLoad>(kEndpoints);
  std::array<Worker, kEndpoints> workers_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> handed_over_{0};
};

// Stands between client and server like a NAT that rebinds: rebind() sends the client's
// packets on from a fresh source port. The server keeps answering the first address, so the
// earlier sockets stay open to carry its answers back.
class RebindingProxy {
 public:
  RebindingProxy(asio::io_context& io, udp::endpoint server)
      : io_(io), server_(server), downstream_(io, udp::endpoint(server.address(), 0)) {
    rebind();
    asio::co_spawn(io_, from_client(), asio::detached);
  }

  std::uint16_t port() const { return downstream_.local_endpoint().port(); }

  void rebind() {
    upstream_.push_back(std::make_unique<udp::socket>(io_, udp::endpoint(server_.address(), 0)));
    asio::co_spawn(io_, from_server(*upstream_.back()), asio::detached);
  }

  void close() {
    downstream_.close();
    for (auto& socket : upstream_) socket->close();
  }

 private:
  asio::awaitable<void> from_client() {
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      udp::endpoint from;
      const std::size_t n =
          co_await downstream_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      client_ = from;
      upstream_.back()->send_to(asio::buffer(buffer.data(), n), server_);
    }
  }

  asio::awaitable<void> from_server(udp::socket& socket) {
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      udp::endpoint from;
      const std::size_t n =
          co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      if (client_) downstream_.send_to(asio::buffer(buffer.data(), n), *client_);
    }
  }

  asio::io_context& io_;
  udp::endpoint server_;
  udp::socket downstream_;
  std::vector<std::unique_ptr<udp::socket>> upstream_;
  std::optional<udp::endpoint> client_;
};

// A session whose source port changes goes on in both modes; steered, no packet reaches
// the wrong socket, otherwise some are handed over.
TEST(SharedPort, ASessionWhoseSourcePortChangesGoesOn) {
  for (const bool steer : {false, true}) {
    SCOPED_TRACE(steer ? "steered" : "by the kernel's hash");
    SharedPortServer server(steer);
    if (steer && !server.steered()) GTEST_SKIP() << "the kernel refuses SO_ATTACH_REUSEPORT_CBPF";
    asio::io_context io;
    RebindingProxy proxy(io, {asio::ip::make_address("127.0.0.1"), server.port()});

    ClientConfig config;
    config.certificate_check = PinnedCertificates{{TestCertificates::instance().digest("good")}};
    auto endpoint = ClientEndpoint::create(io, config);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    auto session = test::run_on_loop(
        io, connect(endpoint.value(), "https://127.0.0.1:" + std::to_string(proxy.port()) + "/"),
        30s);
    ASSERT_TRUE(session) << session.error().text();

    const auto echoed = [&](std::uint8_t tag) {
      const Bytes sent(900, tag);
      EXPECT_TRUE(session.value().send_datagram(sent));
      auto back = test::run_on_loop(io, session.value().receive_datagram(), 10s);
      return back && back.value() == sent;
    };
    ASSERT_TRUE(echoed(0));
    // Each fresh port lands on either socket by the kernel's hash; 24 of them all landing on
    // the owner's would happen once in 16 million runs.
    for (std::uint8_t rebinds = 1; rebinds <= 24 && server.handed_over() == 0; ++rebinds) {
      proxy.rebind();
      ASSERT_TRUE(echoed(rebinds)) << "after " << int(rebinds) << " rebinds";
    }
    if (server.steered()) {
      EXPECT_EQ(server.handed_over(), 0u);
    } else {
      EXPECT_GT(server.handed_over(), 0u);
    }
    ASSERT_TRUE(echoed(100));
    proxy.close();
  }
}

// Steered, new connections alternate between the endpoints whichever socket their first
// packet reached, and each one's packets find it.
TEST(SharedPort, SteeredConnectionsSpreadEvenly) {
  SharedPortServer server(true);
  if (!server.steered()) GTEST_SKIP() << "the kernel refuses SO_ATTACH_REUSEPORT_CBPF";
  asio::io_context io;
  ClientConfig config;
  config.certificate_check = PinnedCertificates{{TestCertificates::instance().digest("good")}};
  std::vector<ClientEndpoint> endpoints;
  std::vector<Session> sessions;
  constexpr std::size_t kClients = 6;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto endpoint = ClientEndpoint::create(io, config);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    endpoints.push_back(std::move(endpoint).value());
    auto session = test::run_on_loop(
        io, connect(endpoints.back(), "https://127.0.0.1:" + std::to_string(server.port()) + "/"),
        30s);
    ASSERT_TRUE(session) << session.error().text();
    sessions.push_back(std::move(session).value());
  }
  EXPECT_EQ(server.connections(), (std::vector<std::size_t>{kClients / 2, kClients / 2}));
  for (std::size_t i = 0; i < kClients; ++i) {
    const Bytes sent(300, static_cast<std::uint8_t>(i));
    EXPECT_TRUE(sessions[i].send_datagram(sent));
    auto back = test::run_on_loop(io, sessions[i].receive_datagram(), 10s);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back.value(), sent);
  }
  EXPECT_EQ(server.handed_over(), 0u);
}

}  // namespace
}  // namespace orvane::webtransport
