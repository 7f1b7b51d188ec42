// The send queue's backpressure and the session's event callback, with the client and the
// server endpoint of this component on one loop, so that the kernel sees every packet read
// promptly and any loss is the component's own.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webtransport/client.h"
#include "webtransport/run_on_loop.h"
#include "webtransport/server.h"
#include "webtransport/session/core.h"
#include "webtransport/test_certificates.h"
#include "webtransport/udp/endpoint_state.h"

namespace orvane::webtransport {
namespace {

using namespace std::chrono_literals;
using test::TestCertificates;

constexpr std::size_t kDatagramSize = 1000;

Bytes numbered(std::uint32_t number) {
  Bytes bytes(kDatagramSize, static_cast<std::uint8_t>(number * 31));
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

std::uint32_t number_of(const Bytes& bytes) {
  std::uint32_t number = 0;
  if (bytes.size() >= sizeof number) std::memcpy(&number, bytes.data(), sizeof number);
  return number;
}

// The /proc/net/udp rows of the sockets of this process bound to this port, split into fields:
// sl local rem st tx_queue:rx_queue timer retrnsmt uid timeout inode ref pointer drops.
std::vector<std::vector<std::string>> own_socket_rows(std::uint16_t port) {
  std::set<std::string> own_sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:["))
      own_sockets.insert(target.substr(8, target.size() - 9));
  }
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
  std::vector<std::vector<std::string>> rows;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      if (field.size() < 13 || !field[1].ends_with(port_hex) || !own_sockets.contains(field[9])) {
        continue;
      }
      rows.push_back(std::move(field));
    }
  }
  return rows;
}

// Datagrams the kernel dropped at the socket bound to this port of this process, for lack of
// receive buffer: the one loss on loopback that is not the component's. Each test datagram
// fills a packet of its own, so a dropped packet is at most one datagram.
std::uint64_t kernel_drops(std::uint16_t port) {
  std::uint64_t drops = 0;
  for (const auto& field : own_socket_rows(port)) drops += std::stoull(field[12]);
  return drops;
}

// What waits unread in that socket's receive buffer, in bytes.
std::uint64_t unread_bytes(std::uint16_t port) {
  std::uint64_t bytes = 0;
  for (const auto& field : own_socket_rows(port)) {
    bytes += std::stoull(field[4].substr(field[4].find(':') + 1), nullptr, 16);
  }
  return bytes;
}

// Takes whatever the session has buffered each time its event callback runs, and checks that
// the datagrams are the numbered ones, whole, in order and each once. Gaps are counted, for the
// test to hold against what the kernel dropped.
template <class S>
class InOrderReceiver {
 public:
  explicit InOrderReceiver(S& session) : session_(session) {
    session_.set_event_callback([this] { take(); });
  }
  ~InOrderReceiver() { session_.set_event_callback({}); }

  std::uint32_t received() const { return received_; }
  // One past the highest number seen.
  std::uint32_t next() const { return next_; }
  std::chrono::steady_clock::time_point last_arrival() const { return last_arrival_; }
  const std::string& fault() const { return fault_; }

 private:
  void take() {
    while (auto ready = session_.try_receive_datagram()) {
      if (!*ready) return;  // the end, which the test looks at itself
      const std::uint32_t number = number_of(ready->value());
      if ((number < next_ || ready->value() != numbered(number)) && fault_.empty()) {
        fault_ = "after datagram " + std::to_string(next_ - 1) + " came " + std::to_string(number) +
                 " of " + std::to_string(ready->value().size()) + " bytes" +
                 (ready->value() != numbered(number) ? ", not as sent" : "");
      }
      next_ = std::max(next_, number + 1);
      ++received_;
      last_arrival_ = std::chrono::steady_clock::now();
    }
  }

  S& session_;
  std::uint32_t received_ = 0;
  std::uint32_t next_ = 0;
  std::chrono::steady_clock::time_point last_arrival_ = std::chrono::steady_clock::now();
  std::string fault_;
};

// Sends numbered datagrams only while the session can take them, resuming on its events.
template <class S>
class PacedSender {
 public:
  PacedSender(S& session, std::uint32_t total) : session_(session), total_(total) {
    session_.set_event_callback([this] { send(); });
    send();
  }
  ~PacedSender() { session_.set_event_callback({}); }

  std::uint32_t sent() const { return next_; }
  const std::string& fault() const { return fault_; }
  int depth_faults() const { return depth_faults_; }

 private:
  void send() {
    // Called re-entrantly from inside a session call, depth would pass one.
    if (++depth_ > 1) ++depth_faults_;
    while (next_ < total_ && session_.can_send_datagram()) {
      if (auto sent = session_.send_datagram(numbered(next_)); !sent) {
        fault_ = "datagram " + std::to_string(next_) +
                 " refused after can_send_datagram(): " + sent.error().text();
        break;
      }
      ++next_;
    }
    --depth_;
  }

  S& session_;
  std::uint32_t total_;
  std::uint32_t next_ = 0;
  int depth_ = 0;
  int depth_faults_ = 0;
  std::string fault_;
};

class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override { start(SendBatching::Automatic); }

  void start(SendBatching batching) {
    const auto& certificates = TestCertificates::instance();
    ServerConfig server_config;
    server_config.send_batching = batching;
    server_config.listen_address = {asio::ip::make_address("127.0.0.1"), 0};
    server_config.certificate_file = certificates.cert("good");
    server_config.private_key_file = certificates.key("good");
    auto server = ServerEndpoint::create(io_, server_config);
    ASSERT_TRUE(server) << server.error().text();
    server_.emplace(std::move(server).value());

    ClientConfig client_config;
    client_config.certificate_check = PinnedCertificates{{certificates.digest("good")}};
    client_config.send_batching = batching;
    auto endpoint = ClientEndpoint::create(io_, client_config);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    endpoint_.emplace(std::move(endpoint).value());
    const std::string url = "https://127.0.0.1:" + std::to_string(server_->local_endpoint().port());
    auto client = test::run_on_loop(io_, connect(*endpoint_, url + "/"));
    ASSERT_TRUE(client) << client.error().text();
    client_.emplace(std::move(client).value());
    auto accepted = test::run_on_loop(io_, server_->accept());
    ASSERT_TRUE(accepted) << accepted.error().text();
    server_session_.emplace(std::move(accepted).value());
  }

  // Runs the loop until `done` or the cap, which only a hang reaches.
  void run_until(const std::function<bool()>& done, std::chrono::seconds cap = 60s) {
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + cap;
    while (!done() && std::chrono::steady_clock::now() < until) io_.run_one_for(20ms);
  }

  // Lets the loop settle, e.g. so that a datagram that should not exist would have arrived.
  void run_for(std::chrono::milliseconds duration) {
    io_.restart();
    io_.run_for(duration);
  }

  std::uint16_t receiving_port(const ServerSession&) const {
    return server_->local_endpoint().port();
  }
  std::uint16_t receiving_port(const Session&) const {
    return endpoint_->state()->socket.local_endpoint().port();
  }

  // Until `count` datagrams have come, or none for a second.
  template <class Receiver>
  void await_datagrams(
      const InOrderReceiver<Receiver>& receiver, std::uint32_t count,
      const std::function<bool()>& also = [] { return true; }) {
    run_until([&] {
      return (receiver.received() >= count && also()) ||
             std::chrono::steady_clock::now() - receiver.last_arrival() > 1s;
    });
  }

  // A burst twenty times the send queue, sent as the queue has room.
  template <class Sender, class Receiver>
  void expect_whole_burst_in_order(Sender& from, Receiver& to) {
    constexpr std::uint32_t kBurst = 20 * kMaxQueuedDatagramBytes / kDatagramSize;
    InOrderReceiver receiver(to);
    PacedSender sender(from, kBurst);
    await_datagrams(receiver, kBurst);
    EXPECT_EQ(sender.fault(), "");
    EXPECT_EQ(sender.depth_faults(), 0);
    EXPECT_EQ(sender.sent(), kBurst);
    EXPECT_EQ(receiver.fault(), "");
    EXPECT_LE(kBurst - receiver.received(), kernel_drops(receiving_port(to)))
        << "datagrams missing beyond what the kernel dropped";
  }

  // A sender that ignores can_send_datagram() is refused once the queue is full, the refused
  // datagram is not kept, and the event callback says when there is room again.
  template <class Sender, class Receiver>
  void expect_refusal_then_room(Sender& from, Receiver& to) {
    InOrderReceiver receiver(to);
    std::uint32_t accepted = 0;
    Result<void> sent;
    while ((sent = from.send_datagram(numbered(accepted)))) ++accepted;
    EXPECT_EQ(sent.error().text(), "send queue full");
    EXPECT_FALSE(from.can_send_datagram());
    EXPECT_GE(accepted * kDatagramSize, kMaxQueuedDatagramBytes / 2);
    EXPECT_LE(accepted * kDatagramSize, kMaxQueuedDatagramBytes);

    bool room = false;
    from.set_event_callback([&] { room = room || from.can_send_datagram(); });
    await_datagrams(receiver, accepted, [&] { return room; });
    EXPECT_TRUE(room);
    EXPECT_LE(receiver.next(), accepted) << "the refused datagram was kept and sent";
    // Sent again now, it arrives once, after the accepted ones.
    ASSERT_TRUE(from.send_datagram(numbered(accepted)));
    await_datagrams(receiver, accepted + 1);
    run_for(50ms);
    from.set_event_callback({});
    EXPECT_EQ(receiver.fault(), "");
    EXPECT_LE(accepted + 1 - receiver.received(), kernel_drops(receiving_port(to)))
        << "datagrams missing beyond what the kernel dropped";
  }

  // A datagram sent waits for a turn of the loop, so that those sent beside it leave in
  // the same packets and system calls; flush() writes it before it returns. The loop does not
  // run here, so the receiver reads nothing and the socket's buffer shows what was written.
  template <class Sender, class Receiver>
  void expect_flush_to_write_at_once(Sender& from, Receiver& to) {
    run_for(50ms);  // the handshake's last packets are read
    const std::uint16_t port = receiving_port(to);
    const std::uint64_t before = unread_bytes(port);
    ASSERT_TRUE(from.send_datagram(numbered(0)));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(unread_bytes(port), before) << "written before the loop's turn";
    from.flush();
    // Loopback delivers within the send, unless the kernel leaves that to its softirq thread.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (unread_bytes(port) == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(unread_bytes(port), before) << "not written by flush()";
    InOrderReceiver receiver(to);
    await_datagrams(receiver, 1);
    run_for(50ms);
    EXPECT_EQ(receiver.received(), 1u) << "the flushed datagram was sent again on the loop's turn";
    EXPECT_EQ(receiver.fault(), "");
  }

  asio::io_context io_;
  std::optional<ServerEndpoint> server_;
  std::optional<ClientEndpoint> endpoint_;
  std::optional<Session> client_;
  std::optional<ServerSession> server_session_;
};

// Every way of batching the packets, including the fallbacks, carries the same bursts.
class BatchedSessionPair : public SessionPair, public ::testing::WithParamInterface<SendBatching> {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(BatchedSessionPair, BurstFarBeyondTheQueueArrivesWholeAndInOrderFromTheClient) {
  expect_whole_burst_in_order(*client_, *server_session_);
}

TEST_P(BatchedSessionPair, BurstFarBeyondTheQueueArrivesWholeAndInOrderFromTheServer) {
  expect_whole_burst_in_order(*server_session_, *client_);
}

TEST_P(BatchedSessionPair, FullQueueRefusesTakesNothingAndTellsOfRoomOnTheClient) {
  expect_refusal_then_room(*client_, *server_session_);
}

TEST_P(BatchedSessionPair, FullQueueRefusesTakesNothingAndTellsOfRoomOnTheServer) {
  expect_refusal_then_room(*server_session_, *client_);
}

TEST_F(SessionPair, FlushWritesWhatTheClientSentAtOnce) {
  expect_flush_to_write_at_once(*client_, *server_session_);
}

TEST_F(SessionPair, FlushWritesWhatTheServerSentAtOnce) {
  expect_flush_to_write_at_once(*server_session_, *client_);
}

INSTANTIATE_TEST_SUITE_P(Batching, BatchedSessionPair,
                         ::testing::Values(SendBatching::Automatic, SendBatching::MultipleMessages,
                                           SendBatching::OnePerCall),
                         [](const auto& info) {
                           switch (info.param) {
                             case SendBatching::Automatic:
                               return "Automatic";
                             case SendBatching::MultipleMessages:
                               return "MultipleMessages";
                             case SendBatching::OnePerCall:
                               return "OnePerCall";
                           }
                           return "Unknown";
                         });

TEST_F(SessionPair, EndIsToldToBothSidesButNeverFromInsideTheCallThatEndsIt) {
  int client_events = 0;
  int replaced_events = 0;
  int server_events = 0;
  bool inside_close = false;
  bool called_inside_close = false;
  client_->set_event_callback([&] { ++replaced_events; });
  client_->set_event_callback([&] { ++client_events; });
  server_session_->set_event_callback([&] {
    called_inside_close = called_inside_close || inside_close;
    ++server_events;
  });

  inside_close = true;
  server_session_->close(5, "done");
  inside_close = false;
  EXPECT_FALSE(called_inside_close);
  run_until([&] { return client_events > 0 && server_events > 0; }, 10s);

  EXPECT_GT(server_events, 0);
  EXPECT_GT(client_events, 0);
  EXPECT_EQ(replaced_events, 0);
  EXPECT_FALSE(client_->is_open());
  EXPECT_FALSE(client_->can_send_datagram());
  EXPECT_EQ(client_->send_datagram(numbered(0)).error().text(), "not connected");
  auto end = client_->try_receive_datagram();
  ASSERT_TRUE(end && !*end);
  EXPECT_NE(end->error().text().find("5: done"), std::string::npos) << end->error().text();

  // A callback set after the end hears of it once; a removed one never again.
  int late_events = 0;
  client_->set_event_callback([&] { ++late_events; });
  run_until([&] { return late_events > 0; }, 10s);
  EXPECT_EQ(late_events, 1);
  client_->set_event_callback({});
  const int before = client_events;
  run_for(50ms);
  EXPECT_EQ(client_events, before);
}

}  // namespace
}  // namespace orvane::webtransport
