// The WebTransport client against a real peer: Deno's WebTransport server.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "webtransport/client.h"
#include "webtransport/run_on_loop.h"
#include "webtransport/test_peer.h"
#include "webtransport/trust_roots.h"

namespace orvane::webtransport {
namespace {

using namespace std::chrono_literals;
using test::DenoEchoPeer;
using test::TestCertificates;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  return test::run_on_loop(io, std::move(task));
}

// Lets the loop work for a while, e.g. so that packets leave.
void pump(asio::io_context& io, std::chrono::milliseconds duration) {
  // A context that has run out of work stays stopped, and run_one_for would then return at once
  // without running a handler.
  io.restart();
  // The loop runs in slices of at most 10 ms so that the clock is looked at again even when no
  // handler becomes ready.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
}

// Accepts just the certificate whose digest is given. The variant need not be the one the peer
// serves: the rejection tests make the two differ on purpose.
ClientConfig pinned(std::string_view variant) {
  ClientConfig config;
  config.certificate_check = PinnedCertificates{{TestCertificates::instance().digest(variant)}};
  return config;
}

// Uses the address literal, so tests built on it don't depend on name resolution. The path is
// appended as it stands and must bring its own leading slash.
std::string url_for(const DenoEchoPeer& peer, std::string_view path = "/echo") {
  return "https://127.0.0.1:" + std::to_string(peer.port()) + std::string(path);
}

Result<Session> connect_to(asio::io_context& io, ClientEndpoint& endpoint, std::string url) {
  return run(io, connect(endpoint, std::move(url)));
}

// A port where nothing listens, on 127.0.0.1 and ::1 alike, for as long as this lives. A
// socket connected elsewhere holds it on each address, so that no other test takes it
// meanwhile (a port merely found free and let go may be anyone's by the time it is tried),
// while the kernel still answers every packet to it with "port unreachable".
class RefusingPort {
 public:
  explicit RefusingPort(asio::io_context& io) : v4_(io), v6_(io) {
    std::error_code ec;
    for (int tries = 0; tries < 100; ++tries) {
      v4_ = hold(io, "127.0.0.1", 0);
      v6_ = asio::ip::udp::socket(io, asio::ip::udp::v6());
      v6_.bind({asio::ip::make_address("::1"), port()}, ec);
      if (ec) continue;  // taken on ::1: another port
      v6_.connect({asio::ip::make_address("::1"), 9});
      return;
    }
    throw std::runtime_error("no port free on both 127.0.0.1 and ::1: " + ec.message());
  }
  std::uint16_t port() const { return v4_.local_endpoint().port(); }

 private:
  // The socket constructor binds, and port 0 lets the kernel choose. Connecting a UDP socket sends
  // nothing; it only makes the kernel match incoming packets against that one remote endpoint, so
  // packets from a client under test find no socket.
  static asio::ip::udp::socket hold(asio::io_context& io, const char* host, std::uint16_t port) {
    asio::ip::udp::socket socket(io, {asio::ip::make_address(host), port});
    socket.connect({asio::ip::make_address(host), 9});
    return socket;
  }

  asio::ip::udp::socket v4_;
  asio::ip::udp::socket v6_;
};

// Throws instead of asserting because it returns a value and also initialises a fixture member,
// two places where the ASSERT_ macros can't be used.
ClientEndpoint make_endpoint(asio::io_context& io, ClientConfig config) {
  auto endpoint = ClientEndpoint::create(io, std::move(config));
  if (!endpoint) throw std::runtime_error(endpoint.error().text());
  return std::move(endpoint).value();
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, the values
// repeat only after 256 bytes, which makes shifted or truncated payloads show up in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Gives each test a running echo peer and an open session to it. The member order matters:
// endpoint_ is built from io_, so io_ has to come first, and destruction runs backwards, so the
// session goes before its endpoint, then the peer, and the loop last.
class ConnectedSession : public ::testing::Test {
 protected:
  // The peer starts first because the URL needs its port. A fatal failure here makes GoogleTest
  // skip the test body, so the tests can use session_ without checking that it holds a value.
  void SetUp() override {
    peer_.start("good");
    auto session = connect_to(io_, endpoint_, url_for(peer_, "/echo?room=7"));
    ASSERT_TRUE(session) << session.error().text();
    session_.emplace(std::move(session).value());
  }

  Result<Bytes> receive() { return run(io_, session_->receive_datagram()); }

  asio::io_context io_;
  DenoEchoPeer peer_;
  ClientEndpoint endpoint_ = make_endpoint(io_, pinned("good"));
  std::optional<Session> session_;
};

TEST_F(ConnectedSession, EchoesDatagramsOfOneAndMaxAddOnSize) {
  // The peer reports the path together with its query, so this also shows that "?room=7" survives
  // the trip through the URL and the CONNECT request.
  EXPECT_TRUE(peer_.wait_for_line("session /echo?room=7", 5s));
  for (std::size_t size : {1u, 952u}) {
    const Bytes sent = pattern(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(session_->send_datagram(sent));
    auto echoed = receive();
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed.value(), sent) << "size " << size;
  }
}

// Through the resolver (localhost comes from the hosts file: nothing leaves the machine).
TEST(WebTransportConnect, ResolvesHostNames) {
  asio::io_context io;
  DenoEchoPeer peer;
  peer.start("good");
  auto endpoint = make_endpoint(io, pinned("good"));
  auto session = connect_to(io, endpoint, "https://localhost:" + std::to_string(peer.port()) + "/");
  EXPECT_TRUE(session) << session.error().text();
}

TEST_F(ConnectedSession, SendsAuthorityWithoutUserInfo) {
  // The wait matches on the prefix alone; the comparison below then fixes the whole line, so
  // anything added before the host or after the port fails the test.
  auto authority = peer_.wait_for_line("authority ", 5s);
  ASSERT_TRUE(authority);
  EXPECT_EQ(*authority, "authority 127.0.0.1:" + std::to_string(peer_.port()));
}

TEST_F(ConnectedSession, SurvivesABurstAndEchoesMostOfIt) {
  constexpr int kBurst = 1000;
  // The test doesn't run the loop between sends, so all 1000 datagrams are handed over in one go
  // and each send must still succeed.
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(session_->send_datagram(pattern(952, static_cast<std::uint8_t>(i))));
  }
  int echoed = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (echoed < kBurst && std::chrono::steady_clock::now() < until) {
    // Takes what is already buffered first and runs the loop only when nothing is, so the buffer
    // is emptied as quickly as the echoes come in.
    if (auto ready = session_->try_receive_datagram()) {
      ASSERT_TRUE(*ready) << ready->error().text();
      ++echoed;
    } else {
      io_.run_one_for(20ms);
    }
  }
  // Datagrams may be lost, so a full count can't be demanded: 501 of the 1000 echoes are enough,
  // as long as the session is still open afterwards.
  EXPECT_GT(echoed, kBurst / 2);
  EXPECT_TRUE(session_->is_open());
}

TEST_F(ConnectedSession, RefusesWhatCannotBeSentWithoutStalling) {
  // The refusal comes back from the call itself. The small datagram sent next has to be echoed,
  // which shows that the oversized one left nothing behind to block the queue.
  EXPECT_EQ(session_->send_datagram(Bytes(1500)).error().text(), "datagram payload too large");
  const Bytes after = pattern(10, 3);
  ASSERT_TRUE(session_->send_datagram(after));
  auto echoed = receive();
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed.value(), after);
}

TEST_F(ConnectedSession, PeerCloseEndsReceiveWithItsCodeAndReason) {
  // The peer takes this datagram as a request to close the session, which the test expects to
  // happen with code 7 and reason "bye".
  const std::string close = "close";
  ASSERT_TRUE(
      session_->send_datagram({reinterpret_cast<const std::uint8_t*>(close.data()), close.size()}));
  auto result = receive();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("7"), std::string::npos) << result.error().text();
  EXPECT_NE(result.error().text().find("bye"), std::string::npos) << result.error().text();
  // Once receive has reported the close, the session must also refuse to send, with an error
  // instead of silently dropping the data.
  EXPECT_FALSE(session_->is_open());
  EXPECT_EQ(session_->send_datagram(Bytes{1}).error().text(), "not connected");
}

TEST_F(ConnectedSession, DestroyedSessionIsSeenClosedByThePeerAtOnce) {
  // Waiting for the peer to report the session first makes sure it has one to see closed.
  ASSERT_TRUE(peer_.wait_for_line("session ", 5s));
  session_.reset();
  // Destroying the session can't run the loop by itself, so it gets 50 ms here to send out what
  // the close has queued. The wait below doesn't run io_.
  pump(io_, 50ms);
  EXPECT_TRUE(peer_.wait_for_line("closed", 2s)) << peer_.log_text();
}

TEST_F(ConnectedSession, AbandonedReceivesLoseNoDatagram) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kCount = 200;
  // Races one receive against a 100 microsecond timer. The || operator cancels whichever side
  // loses; index 0 means the receive won and index 1 means it was abandoned. The lambda is a
  // temporary, but it lives until the full return expression is done, and run() has the result by
  // then, so the references the coroutine uses stay valid.
  const auto receive_or_give_up = [&] {
    return run(io_, [&]() -> asio::awaitable<std::variant<Result<Bytes>, std::monostate>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 100us);
      auto first = co_await (session_->receive_datagram() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 0) co_return std::move(std::get<0>(first));
      co_return std::monostate{};
    }());
  };
  int received = 0, abandoned = 0;
  // One receive is abandoned for certain, before anything is on its way: on a slow machine
  // every echo may be waiting by the time the loop below looks.
  if (receive_or_give_up().index() == 1) ++abandoned;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(session_->send_datagram(pattern(100, static_cast<std::uint8_t>(i))));
  }
  // Every receive races a timer that is usually quicker, so most receives are
  // abandoned while datagrams keep arriving.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (received < kCount && std::chrono::steady_clock::now() < until) {
    auto outcome = receive_or_give_up();
    if (outcome.index() == 0) {
      ASSERT_TRUE(std::get<0>(outcome)) << std::get<0>(outcome).error().text();
      ++received;
    } else {
      ++abandoned;
    }
  }
  // Without at least one abandoned receive the count below would prove nothing about cancellation.
  EXPECT_GT(abandoned, 0);
  // What has not been taken yet is still buffered.
  while (auto ready = session_->try_receive_datagram()) {
    ASSERT_TRUE(*ready);
    ++received;
  }
  // The count has to be exact: a single datagram handed to a receive that was then cancelled would
  // leave 199 here.
  EXPECT_EQ(received, kCount);
}

TEST(WebTransportIdleTimeout, KilledPeerIsDetectedByIdleTimeout) {
  asio::io_context io;
  DenoEchoPeer peer;
  peer.start("good");
  ClientConfig config = pinned("good");
  // The keep-alive interval is a third of the idle timeout, so a living peer gets several chances
  // to answer before the timeout runs out. Once it is killed no answers come, and the pending
  // receive must end with the timeout as its reason.
  config.idle_timeout = 1500ms;
  config.keep_alive = 500ms;
  auto endpoint = make_endpoint(io, config);
  auto session = connect_to(io, endpoint, url_for(peer));
  ASSERT_TRUE(session) << session.error().text();
  peer.kill();
  auto result = run(io, session.value().receive_datagram());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("idle timeout"), std::string::npos) << result.error().text();
}

// One case: the certificate variant the peer serves, the variant the client pins, and the exact
// text expected after "certificate rejected: ". PrintTo is a friend so that GoogleTest finds it by
// argument lookup and prints the case readably.
struct RejectedCertificate {
  const char* served;
  const char* pinned;
  const char* reason;
  friend void PrintTo(const RejectedCertificate& c, std::ostream* os) {
    *os << c.served << " served, " << c.pinned << " pinned";
  }
};

class PinnedCertificateRejection : public ::testing::TestWithParam<RejectedCertificate> {};

TEST_P(PinnedCertificateRejection, FailsTheHandshakeNamingTheReason) {
  asio::io_context io;
  DenoEchoPeer peer;
  peer.start(GetParam().served);
  auto endpoint = make_endpoint(io, pinned(GetParam().pinned));
  auto session = connect_to(io, endpoint, url_for(peer));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), std::string("certificate rejected: ") + GetParam().reason);
  // The failure must show on both sides: the client returns the reason, and the peer reports that
  // its handshake didn't complete.
  EXPECT_TRUE(peer.wait_for_line("handshake-failed", 5s)) << peer.log_text();
}

// In the first case the digests differ. The other three pin exactly what is served, so the digest
// matches and the refusal has to come from the check on validity length, key type or expiry.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedCertificateRejection,
    ::testing::Values(RejectedCertificate{"good", "long",
                                          "SHA-256 digest matches no pinned certificate hash"},
                      RejectedCertificate{"long", "long", "validity period exceeds 14 days"},
                      RejectedCertificate{"rsa", "rsa", "public key is not ECDSA P-256"},
                      RejectedCertificate{"expired", "expired", "expired"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so a new case
      // needs its own served and pinned pair, as in "good_pinning_long".
      return std::string(info.param.served) + "_pinning_" + info.param.pinned;
    });

TEST(WebTransportStandardValidation, RefusesSelfSignedUnlessTrusted) {
  asio::io_context io;
  DenoEchoPeer peer;
  peer.start("selfsigned");

  auto system_store = make_endpoint(io, ClientConfig{});
  auto refused = connect_to(io, system_store, url_for(peer));
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // reason is left open.
  EXPECT_EQ(refused.error().text().rfind("certificate rejected: ", 0), 0u)
      << refused.error().text();

  // The peer is the same one as above; only the trusted root changes, to the certificate it
  // serves, so the trust decision alone separates the two outcomes.
  ClientConfig trusting;
  trusting.certificate_check = StandardValidation{TestCertificates::instance().cert("selfsigned")};
  auto trusted_endpoint = make_endpoint(io, trusting);
  auto accepted = connect_to(io, trusted_endpoint, url_for(peer));
  EXPECT_TRUE(accepted) << accepted.error().text();
}

TEST(WebTransportStandardValidation, SessionsSharingTrustRootsLoadThemOnce) {
  asio::io_context io;
  DenoEchoPeer peer;
  peer.start("selfsigned");
  // Each attempt below builds its own endpoint, so the single load counted afterwards can come
  // only from this shared object.
  const auto roots = std::make_shared<TrustRoots>();
  ClientConfig trusting;
  trusting.certificate_check = StandardValidation{TestCertificates::instance().cert("selfsigned")};
  trusting.trust_roots = roots;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto endpoint = make_endpoint(io, trusting);
    auto session = connect_to(io, endpoint, url_for(peer));
    ASSERT_TRUE(session) << "attempt " << attempt << ": " << session.error().text();
  }
  EXPECT_EQ(roots->loads(), 1u);

  // Roots that cannot be loaded fail every attempt that asks, and are asked for again.
  ClientConfig unreadable = trusting;
  unreadable.certificate_check = StandardValidation{"/nonexistent/roots.pem"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto endpoint = make_endpoint(io, unreadable);
    auto session = connect_to(io, endpoint, url_for(peer));
    ASSERT_FALSE(session);
    EXPECT_NE(session.error().text().find("cannot load the trusted root certificates"),
              std::string::npos)
        << session.error().text();
  }
  // Still 1: the failed loads don't add to the count.
  EXPECT_EQ(roots->loads(), 1u);
}

TEST(WebTransportConnect, RefusesNonHttpsSchemes) {
  asio::io_context io;
  auto endpoint = make_endpoint(io, ClientConfig{});
  auto session = connect_to(io, endpoint, "http://127.0.0.1:4433/x");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "WebTransport URL scheme must be 'https'");
}

TEST(WebTransportConnect, FailsAtOnceOnADeadPortIncludingIpv6Literals) {
  // The held port needs its sockets to exist but no handlers to run, so this context is never run.
  // Each host below gets a fresh one for its client.
  asio::io_context holder;
  const RefusingPort refusing(holder);
  const std::uint16_t dead_port = refusing.port();
  // An IPv6 literal needs brackets in a URL, or its own colons couldn't be told from the one
  // before the port.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    asio::io_context io;
    auto endpoint = make_endpoint(io, ClientConfig{});
    auto session = connect_to(io, endpoint, "https://" + host + ":" + std::to_string(dead_port));
    ASSERT_FALSE(session) << host;
    EXPECT_NE(session.error().text().find("refused"), std::string::npos)
        << host << ": " << session.error().text();
  }
}

TEST(WebTransportConnect, GivesUpAtTheDeadlineWhenNothingAnswers) {
  asio::io_context io;
  // Bound but never read: packets vanish without an ICMP error.
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  ClientConfig config;
  config.connect_deadline = 1s;
  auto endpoint = make_endpoint(io, config);
  auto session = connect_to(io, endpoint,
                            "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().text().find("handshake"), std::string::npos) << session.error().text();
}

// A host's addresses in order: one where nothing listens (refused at once) or nothing
// answers (silent until its share of the deadline), then the peer.
class HostAddresses : public ::testing::TestWithParam<std::string> {};

TEST_P(HostAddresses, AnAddressThatFailsIsNamedAndTheNextOneConnects) {
  asio::io_context io;
  DenoEchoPeer peer;
  peer.start("good");
  // Both holders are declared outside the branches so that the chosen one keeps its port until the
  // test ends. Closed earlier, the silent port would start to refuse and the refused one could be
  // taken by another socket.
  std::optional<asio::ip::udp::socket> silent;
  std::optional<RefusingPort> refusing;
  std::uint16_t first_port;
  if (GetParam() == "silent") {
    // Bound but never read: packets vanish without an ICMP error.
    silent.emplace(io, asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    first_port = silent->local_endpoint().port();
  } else {
    first_port = refusing.emplace(io).port();
  }
  const asio::ip::udp::endpoint first{asio::ip::make_address("127.0.0.1"), first_port};
  const asio::ip::udp::endpoint second{asio::ip::make_address("127.0.0.1"), peer.port()};

  ClientConfig config = pinned("good");
  config.connect_deadline = 6s;  // 3 s for each of the two addresses at first
  // The callback below captures this list by reference, so it is declared before the endpoint and
  // outlives it.
  std::vector<std::pair<std::string, std::string>> failed;
  config.on_address_failed = [&failed](const std::string& address, const Error& reason) {
    failed.emplace_back(address, reason.text());
  };
  auto endpoint = make_endpoint(io, config);
  // The address list is passed in, and each endpoint brings its own port: the URL names the peer's
  // port, yet the first attempt goes to first_port.
  auto session = run(io, connect(endpoint, url_for(peer), std::vector{first, second}));
  ASSERT_TRUE(session) << session.error().text();
  // Exactly one report: the address that connects must not be reported as failed.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "127.0.0.1:" + std::to_string(first_port));
  EXPECT_NE(failed[0].second.find(GetParam() == "silent" ? "timed out after 3 s" : "refused"),
            std::string::npos)
      << failed[0].second;
  // The session is the second address's: it carries datagrams.
  ASSERT_TRUE(session.value().send_datagram(pattern(10, 1)));
  auto echoed = run(io, session.value().receive_datagram());
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed.value(), pattern(10, 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostAddresses, ::testing::Values("refused", "silent"));

TEST(WebTransportConnect, WhenEveryAddressFailsTheErrorNamesEachOne) {
  asio::io_context io;
  const RefusingPort refusing(io);
  // Both endpoints share one port number, so the two parts of the error differ only in how the
  // address is written. With the list given, the host in the URL doesn't have to resolve.
  const std::vector<asio::ip::udp::endpoint> addresses{
      {asio::ip::make_address("127.0.0.1"), refusing.port()},
      {asio::ip::make_address("::1"), refusing.port()}};
  auto endpoint = make_endpoint(io, ClientConfig{});
  auto session = run(io, connect(endpoint, "https://relay.test/", addresses));
  ASSERT_FALSE(session);
  const std::string expected =
      "127.0.0.1:" + std::to_string(addresses[0].port()) + ": connection refused";
  // The first address must open the message and the second must follow after "; ", which fixes the
  // order. The IPv6 address is expected in brackets.
  EXPECT_EQ(session.error().text().rfind(expected, 0), 0u) << session.error().text();
  EXPECT_NE(session.error().text().find("; [::1]:" + std::to_string(addresses[1].port()) +
                                        ": connection refused"),
            std::string::npos)
      << session.error().text();
}

// One case: extra arguments that make the peer withhold acceptance, and a piece of text the
// client's error must contain.
struct UnansweredConnect {
  std::vector<std::string> peer_args;
  std::string expected;
  friend void PrintTo(const UnansweredConnect& c, std::ostream* os) { *os << c.expected; }
};

class ConnectResponse : public ::testing::TestWithParam<UnansweredConnect> {};

TEST_P(ConnectResponse, FailsNamingWhatWentWrong) {
  asio::io_context io;
  DenoEchoPeer peer;
  peer.start("good", 0, GetParam().peer_args);
  ClientConfig config = pinned("good");
  // Bounds the case in which the peer never responds; the error must then say that the response
  // was what was missing.
  config.connect_deadline = 2s;
  auto endpoint = make_endpoint(io, config);
  auto session = connect_to(io, endpoint, url_for(peer));
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().text().find(GetParam().expected), std::string::npos)
      << session.error().text();
}

// The test name is chosen by the number of peer arguments: two ("--reject-status", "404") give
// Rejected, otherwise Unanswered. A third case needs a different rule, because names must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectResponse,
    ::testing::Values(UnansweredConnect{{"--reject-status", "404"}, "status 404"},
                      UnansweredConnect{{"--no-response"}, "response to the WebTransport CONNECT"}),
    [](const auto& info) { return info.param.peer_args.size() == 2 ? "Rejected" : "Unanswered"; });

}  // namespace
}  // namespace orvane::webtransport
