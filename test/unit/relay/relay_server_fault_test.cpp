// A fault in one session's task, from a log sink that fails, as a full disk would make it.

#include <gtest/gtest.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "protocol/encode.h"
#include "relay/certificate.h"
#include "relay/relay_client.h"
#include "relay/relay_server.h"

namespace orvane::relay {
namespace {

using namespace std::chrono_literals;

// Fails on every line that contains `trigger`.
class FailingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FailingSink(std::string trigger) : trigger_(std::move(trigger)) {}

 protected:
  // The payload is the message text without the time and level that a formatter adds, so the
  // trigger is compared with what was logged.
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (std::string_view(message.payload.data(), message.payload.size()).find(trigger_) !=
        std::string_view::npos) {
      throw std::runtime_error("no space left on device");
    }
  }
  void flush_() override {}

 private:
  std::string trigger_;
};

// The arguments are the last bytes of the two MAC addresses. The destination fills bytes 0 to 5
// and the source 6 to 11; the rest keeps the filler 0x42.
protocol::Bytes frame_datagram(std::uint8_t to, std::uint8_t from) {
  protocol::Bytes frame(60, 0x42);
  const protocol::MacAddress destination{0x52, 0, 0, 0, 0, to};
  const protocol::MacAddress source{0x52, 0, 0, 0, 0, from};
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  return protocol::encode_frame_datagram(frame);
}

TEST(RelayServerFaults, ASessionWhoseTaskThrowsEndsAlone) {
  auto certificate = GeneratedCertificate::create(std::chrono::system_clock::now());
  ASSERT_TRUE(certificate) << certificate.error().text();
  asio::io_context io;
  webtransport::ServerConfig config;
  config.listen_address = {asio::ip::make_address("127.0.0.1"), 0};
  config.certificate_file = certificate.value().certificate_file();
  config.private_key_file = certificate.value().private_key_file();
  auto workers = WorkerPool::start(io, config, 2);
  ASSERT_TRUE(workers) << workers.error().text();
  // Read now, because the pool is moved into the server below.
  const std::uint16_t port = workers.value()->local_endpoint().port();

  // The second session's unknown datagram makes the log fail, and the failure escapes.
  spdlog::logger log("relay", std::make_shared<FailingSink>("session 2: dropped a datagram"));
  // spdlog starts at info level, which would drop debug lines before they reach the sink.
  log.set_level(spdlog::level::debug);
  // spdlog catches what a sink throws and passes the text to this handler. Throwing again carries
  // the failure into the code that logged; the default handler would only print it.
  log.set_error_handler([](const std::string& what) { throw std::runtime_error(what); });
  OutputChannel lines(STDOUT_FILENO);
  RelayServer server(std::move(workers).value(),
                     AddressPool(make_pool_range({10, 0, 2, 0}, 24, std::nullopt).value()), {}, log,
                     lines);
  // A failure of the accept loop is rethrown out of io.run on the loop thread, where it ends the
  // program instead of passing unnoticed.
  asio::co_spawn(io, server.accept_sessions(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  // The server's loop gets its own thread because the clients' loops run on this one.
  std::thread loop([&io] { io.run(); });

  const std::string digest = hex_text(certificate.value().digest());
  test::RelayClient a(port, digest, "127.0.0.1");
  test::RelayClient b(port, digest, "127.0.0.2");
  test::RelayClient c(port, digest, "127.0.0.3");
  // One client at a time, each waiting for its address, so that b becomes session 2, the one named
  // in the trigger.
  for (auto [client, mac] : {std::pair{&a, 1}, std::pair{&b, 2}, std::pair{&c, 3}}) {
    ASSERT_TRUE(client->connect());
    client->send(protocol::encode_register({0x52, 0, 0, 0, 0, static_cast<std::uint8_t>(mac)}));
    ASSERT_TRUE(test::run_until(
        {client}, [&] { return client->control_with(R"("type":"Assigned")").has_value(); }, 5s));
  }

  b.send({0x09, 0x01});
  EXPECT_TRUE(test::run_until(
      {&a, &b, &c}, [&] { return !b.is_open(); }, 5s));
  // The two remaining clients send to each other, which shows that frames still pass in both
  // directions after b's session has ended.
  a.send(frame_datagram(3, 1));
  c.send(frame_datagram(1, 3));
  EXPECT_TRUE(test::run_until(
      {&a, &c}, [&] { return a.frames_received() == 1 && c.frames_received() == 1; }, 5s));

  // The counters are read on the loop's thread and handed over through the promise, so they are
  // not read while a session changes them.
  std::promise<RelayCounters> counters;
  asio::post(io, [&] { counters.set_value(server.counters()); });
  const RelayCounters seen = counters.get_future().get();
  EXPECT_EQ(seen.session_failures, 1u);
  EXPECT_EQ(seen.live_sessions, 2u);
  asio::post(io, [&] { server.stop(); });
  // Leaves the loop time to run the posted stop and the closing it starts. The join must come
  // before the server and the log go out of scope.
  std::this_thread::sleep_for(200ms);
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace orvane::relay
