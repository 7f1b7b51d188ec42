// The WebTransport server with the project's own client and with Deno's browser-API client.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "webtransport/client.h"
#include "webtransport/deno_process.h"
#include "webtransport/run_on_loop.h"
#include "webtransport/server.h"
#include "webtransport/session/core.h"
#include "webtransport/test_certificates.h"

namespace orvane::webtransport {
namespace {

using namespace std::chrono_literals;
using test::TestCertificates;

ServerConfig server_config() {
  const auto& certificates = TestCertificates::instance();
  ServerConfig config;
  // Port 0 lets the system pick a free port, so tests running side by side don't collide; the
  // number is read back from the bound endpoint.
  config.listen_address = {asio::ip::make_address("127.0.0.1"), 0};
  config.certificate_file = certificates.cert("good");
  config.private_key_file = certificates.key("good");
  return config;
}

// Accepts sessions and echoes their datagrams; "close" makes the server end the
// session with code 5 and reason "done". Runs on its own thread so that a test
// can wait for another process meanwhile.
class EchoServer {
 public:
  // The endpoint is bound and its port stored before the thread starts, so port() needs no lock.
  // The accept coroutine is only queued here and first runs once the thread enters io_.run().
  explicit EchoServer(ServerConfig config = server_config()) {
    auto endpoint = ServerEndpoint::create(io_, std::move(config));
    if (!endpoint) throw std::runtime_error(endpoint.error().text());
    endpoint_.emplace(std::move(endpoint).value());
    port_ = endpoint_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    // The loop thread uses the endpoint, so it is destroyed there and not on the test's thread.
    // Releasing work_ is what allows run() to return; without it the join would wait forever.
    asio::post(io_, [this] {
      endpoint_.reset();
      work_.reset();
    });
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // A promise gives out its future once, so a test may call this and next_end() at most once each.
  // The value may already be set by then; the future still delivers it.
  std::future<std::string> next_path() { return path_.get_future(); }
  std::future<std::string> next_end() { return end_.get_future(); }

 private:
  // Serves a single session: the loop below returns when that session ends and does not accept
  // again, so each promise is set at most once. A second set_value would throw.
  asio::awaitable<void> accept_loop() {
    auto accepted = co_await endpoint_->accept();
    if (!accepted) co_return;
    ServerSession session = std::move(accepted).value();
    path_.set_value(session.path());
    for (;;) {
      auto datagram = co_await session.receive_datagram();
      if (!datagram) {
        end_.set_value(datagram.error().text());
        co_return;
      }
      const Bytes& bytes = datagram.value();
      // Compared before the echo, so the closing word is not sent back to the client.
      if (std::string(bytes.begin(), bytes.end()) == "close") {
        session.close(5, "done");
        end_.set_value("closed by the server");
        co_return;
      }
      (void)session.send_datagram(bytes);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<ServerEndpoint> endpoint_;
  std::uint16_t port_ = 0;
  std::promise<std::string> path_;
  std::promise<std::string> end_;
  std::thread thread_;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  return test::run_on_loop(io, std::move(task), 30s);
}

Bytes text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

class ServerWithOwnClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfig config;
    config.certificate_check = PinnedCertificates{{TestCertificates::instance().digest("good")}};
    auto endpoint = ClientEndpoint::create(io_, config);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    endpoint_.emplace(std::move(endpoint).value());
    auto session = run(
        io_,
        connect(*endpoint_, "https://127.0.0.1:" + std::to_string(server_.port()) + "/relay?vm=1"));
    ASSERT_TRUE(session) << session.error().text();
    session_.emplace(std::move(session).value());
  }

  // Members are destroyed in reverse order: session, client endpoint, loop, then the server, so
  // the client side is torn down while the server still runs.
  EchoServer server_;
  asio::io_context io_;
  std::optional<ClientEndpoint> endpoint_;
  std::optional<Session> session_;
};

TEST_F(ServerWithOwnClient, AcceptsTheSessionAndEchoesDatagrams) {
  auto path = server_.next_path();
  ASSERT_EQ(path.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(path.get(), "/relay?vm=1");
  for (std::size_t size : {1u, 1000u}) {
    // The fill byte is the size cut to eight bits: 1 stays 1 and 1000 becomes 232, so the two
    // payloads differ in content as well as length.
    const Bytes sent(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(session_->send_datagram(sent));
    auto echoed = run(io_, session_->receive_datagram());
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed.value(), sent);
  }
}

// Both ends reuse the buffers of datagrams done with: the server's send queue for its echoes,
// the client's reads into one buffer. A datagram shorter than the one whose buffer it gets
// must come without the older one's tail.
TEST_F(ServerWithOwnClient, DatagramsInReusedBuffersComeAsSentWhateverCameBefore) {
  // Lives across the rounds so that each receive is given what the previous one filled.
  // Neighbouring rounds differ in fill, 232 for 1000 bytes, 188 for 700 and 1 for a single byte,
  // so leftovers would show.
  Bytes into;
  for (std::size_t size : {1000u, 1u, 700u, 1u, 1000u}) {
    SCOPED_TRACE(size);
    const Bytes sent(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(session_->send_datagram(sent));
    // The result of wait_readable is ignored: if nothing comes in time, the try_receive_datagram
    // below fails the test. The coroutine reaches `this` through the lambda, which as a temporary
    // lives until run() has returned.
    run(io_, [this]() -> asio::awaitable<bool> {
      co_await session_->wait_readable(std::chrono::steady_clock::now() + 10s);
      co_return true;
    }());
    const auto received = session_->try_receive_datagram(into);
    ASSERT_TRUE(received && received->ok());
    EXPECT_EQ(into, sent);
  }
}

// A reader that falls behind loses what the session's buffer cannot hold, and the session
// says how much.
TEST_F(ServerWithOwnClient, DatagramsPastTheReceiveBufferAreDroppedAndCounted) {
  EXPECT_EQ(session_->datagrams_dropped_unread(), 0u);
  const Bytes datagram(8, 0x2a);
  constexpr std::size_t kSent = 3 * kMaxBufferedDatagrams;
  std::size_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The inner loop sends until the session refuses a datagram; running io_ for 5 ms then lets the
  // queue drain before the next try. The time limit keeps a stuck connection from hanging the
  // test.
  while (sent < kSent && std::chrono::steady_clock::now() < give_up) {
    while (sent < kSent && session_->send_datagram(datagram)) ++sent;
    io_.run_for(5ms);  // they leave, and their echoes come back unread
  }
  io_.run_for(300ms);
  std::size_t buffered = 0;
  while (const auto received = session_->try_receive_datagram()) {
    if (!received->ok()) break;
    ++buffered;
  }
  const std::uint64_t dropped = session_->datagrams_dropped_unread();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(buffered, kMaxBufferedDatagrams);
  // Not an equality, because QUIC datagrams are unreliable: some may be lost on the way, neither
  // buffered nor counted as dropped.
  EXPECT_LE(buffered + dropped, sent);
}

TEST_F(ServerWithOwnClient, ServerCloseReachesTheClient) {
  ASSERT_TRUE(session_->send_datagram(text_bytes("close")));
  // No echo of "close" comes, so this receive waits until the server's close arrives and then
  // fails with the code and reason in its text.
  auto result = run(io_, session_->receive_datagram());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("5: done"), std::string::npos) << result.error().text();
}

TEST_F(ServerWithOwnClient, ClientGoneEndsTheServerSession) {
  auto end = server_.next_end();
  auto path = server_.next_path();
  // Waits until the server holds the session, so that the end seen below is that of an accepted
  // session.
  ASSERT_EQ(path.wait_for(5s), std::future_status::ready);
  session_.reset();
  // A stopped io_context would make run_for() return at once, leaving the loop no time to carry
  // out what the reset set going.
  io_.restart();
  io_.run_for(50ms);
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_NE(end.get().find("closed"), std::string::npos);
}

TEST(ServerLimits, DropsInitialsBeyondItsConnectionLimit) {
  ServerConfig config = server_config();
  config.max_connections = 1;
  EchoServer server(config);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  ClientConfig client_config;
  client_config.certificate_check =
      PinnedCertificates{{TestCertificates::instance().digest("good")}};
  // Dropped Initials bring no refusal, so the second client can only run into this deadline; a
  // short one keeps the test short.
  client_config.connect_deadline = 1s;

  asio::io_context io;
  auto first_endpoint = ClientEndpoint::create(io, client_config);
  auto second_endpoint = ClientEndpoint::create(io, client_config);
  ASSERT_TRUE(first_endpoint && second_endpoint);
  // The result must stay alive while the second client tries, since its session holds the only
  // slot.
  auto first = run(io, connect(first_endpoint.value(), url));
  ASSERT_TRUE(first) << first.error().text();
  auto second = run(io, connect(second_endpoint.value(), url));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("QUIC handshake"), std::string::npos)
      << second.error().text();
}

TEST(ServerWithDenoClient, ExchangesDatagramsWithTheBrowserApi) {
  EchoServer server;
  auto path = server.next_path();
  auto end = server.next_end();
  test::DenoProcess deno;
  const auto& certificates = TestCertificates::instance();
  deno.start({"run", "--allow-all", "--unstable-net",
              (test::source_dir() / "test/fixtures/deno_client.ts").string(), "--url",
              "https://127.0.0.1:" + std::to_string(server.port()) + "/vm", "--hash",
              certificates.digest_hex("good")},
             certificates.dir(), certificates.dir() / "deno_client.log");
  ASSERT_TRUE(deno.wait_for_line("ready", 20s)) << deno.log_text();
  ASSERT_EQ(path.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(path.get(), "/vm");

  ASSERT_TRUE(deno.write_line("send 0102030405"));
  EXPECT_TRUE(deno.wait_for_line("rx 0102030405", 5s)) << deno.log_text();

  // This text is not the bare word "close", so the server does not end the session itself;
  // next_end() is filled when its receive fails.
  ASSERT_TRUE(deno.write_line("close 3 finished"));
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready) << deno.log_text();
  EXPECT_NE(end.get().find("closed"), std::string::npos);
}

}  // namespace
}  // namespace orvane::webtransport
