// The relay executable against hostile peers, each bound to its own loopback source
// address (all of 127.0.0.0/8 is local), next to the normal clients they must not harm.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/encode.h"
#include "relay/quic_peer.h"
#include "relay/relay_client.h"
#include "relay/relay_process.h"
#include "webtransport/h3/frames.h"
#include "webtransport/h3/qpack.h"
#include "webtransport/h3/varint.h"

namespace orvane::relay::test {
namespace {

using namespace std::chrono_literals;
using protocol::MacAddress;

// Sanitizers' allocators keep memory per thread, and the relay runs a thread per processor:
// its RSS then says little about what it keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string source(int n) {
  return "127.0.0." + std::to_string(n);
}

MacAddress mac(std::uint8_t last) {
  return {0x52, 0x54, 0x00, 0x09, 0x00, last};
}

protocol::Bytes frame(const MacAddress& to, const MacAddress& from, std::size_t length = 60) {
  protocol::Bytes bytes(length, 0x42);
  std::copy(to.begin(), to.end(), bytes.begin());
  std::copy(from.begin(), from.end(), bytes.begin() + 6);
  bytes[12] = 0x88;  // a local experimental EtherType
  bytes[13] = 0xb5;
  return protocol::encode_frame_datagram(bytes);
}

const MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Whatever a test did, the relay must still be there at its end: a sanitiser report or a
// fault that ended it shows here.
class LiveRelay : public RelayProcess {
 public:
  using RelayProcess::RelayProcess;
  ~LiveRelay() { EXPECT_TRUE(running()) << "the relay ended during the test:\n" << log_text(); }
};

TEST(HostilePeers, ANormalClientConnectsDuringAHandshakeFlood) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int sources;              // flooding from 127.0.0.2 on
    const char* refusals;     // the counter that must grow
    std::uint64_t half_open;  // at most this many connections without a session
  };
  const Case cases[] = {
      {"many sources, past the Retry threshold", {}, 16, "retries_sent", 64},
      {"one source, past its cap",
       {"--retry-threshold", "100000"},
       1,
       "source_handshakes_refused",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRelay relay({.args = c.args});
    const std::size_t rss_before = relay.rss_kib();
    // Distinct half-open connections that never answer, for 1.5 s.
    std::vector<Bytes> initials;
    for (int i = 0; i < 1500; ++i) initials.push_back(QuicPeer::first_initial(relay.port()));
    std::thread flood([&] {
      std::vector<Fd> sockets;
      for (int n = 0; n < c.sources; ++n)
        sockets.push_back(udp_socket(source(2 + n), relay.port()));
      const auto stop = std::chrono::steady_clock::now() + 1500ms;
      for (std::size_t i = 0; std::chrono::steady_clock::now() < stop; ++i) {
        const Bytes& initial = initials[i % initials.size()];
        (void)::send(sockets[i % sockets.size()].get(), initial.data(), initial.size(), 0);
        if (i % 64 == 63) std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(300ms);  // the flood is under way

    RelayClient normal(relay, source(1));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = register_as(normal, mac(1));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto during = relay.counters();
    flood.join();
    EXPECT_TRUE(assigned(answer)) << answer << relay.log_text();
    EXPECT_LT(took, 5s);
    EXPECT_GT(during.at(c.refusals), 0u);
    EXPECT_LE(during.at("handshakes"), c.half_open);
    if (!kSanitized) {
      EXPECT_LT(relay.rss_kib() - rss_before, 64u * 1024u);
    }
  }
}

TEST(HostilePeers, DatagramsBeforeASessionStayWithinTheMemoryBudget) {
  // A handshake deadline long enough for every datagram to arrive.
  LiveRelay relay({.args = {"--memory-budget", "32", "--unvalidated-handshake-timeout", "30"}});
  const std::size_t rss_before = relay.rss_kib();
  // 16 connections from 4 sources that send 2,000 datagrams each and never open a session.
  std::vector<std::unique_ptr<QuicPeer>> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(std::make_unique<QuicPeer>(source(2 + i % 4), relay.port()));
    ASSERT_TRUE(peers.back()->handshake()) << peers.back()->closed().value_or("timeout");
  }
  protocol::Bytes datagram(1100, 0x17);
  datagram[0] = 0x00;  // the prefix of the session that would be on stream 0
  for (auto& peer : peers) {
    for (int i = 0; i < 2000; ++i) peer->connection().queue_datagram(datagram);
  }
  // Until 24,000 have arrived (26 MB if they were kept), for at most 8 rounds.
  std::map<std::string, std::uint64_t> counters;
  for (int round = 0; round < 8; ++round) {
    for (auto& peer : peers) peer->pump_until([] { return false; }, 50ms);
    counters = relay.counters();
    if (counters.at("early_datagrams_dropped") >= 24'000) break;
  }
  const std::uint64_t arrived = counters.at("early_datagrams_dropped");
  ASSERT_GE(arrived, 8'000u);  // a busy machine loses some of them on the way
  EXPECT_LE(counters.at("memory_peak"), 32u << 20);
  // Kept, those datagrams would show here in full.
  if (!kSanitized) {
    EXPECT_LT(relay.rss_kib() - rss_before, arrived * 1100 / 1024 / 4 + 4096);
  }

  RelayClient normal(relay, source(1));
  EXPECT_TRUE(assigned(register_as(normal, mac(1))));
}

TEST(HostilePeers, AHijackIsRefusedAndADeadHoldersMacIsTakenOverAtOnce) {
  LiveRelay relay(RelayProcess::Options{});
  RelayClient victim(relay, source(1));
  RelayClient peer(relay, source(1));
  ASSERT_TRUE(assigned(register_as(victim, mac(1))));
  ASSERT_TRUE(assigned(register_as(peer, mac(2))));

  // A stranger claims the victim's MAC while the victim answers.
  RelayClient stranger(relay, source(2));
  const auto refused = register_as(stranger, mac(1), {&victim, &peer});
  EXPECT_NE(refused.find(R"("type":"Refused")"), std::string::npos) << refused;
  stranger.send(frame(mac(2), mac(1)));  // and speaks for it anyway
  peer.send(frame(mac(1), mac(2)));
  ASSERT_TRUE(run_until(
      {&victim, &peer, &stranger}, [&] { return victim.frames_received() == 1; }, 5s));
  run_until(
      {&victim, &peer, &stranger}, [] { return false; }, 200ms);
  EXPECT_EQ(stranger.frames_received(), 0u);
  EXPECT_EQ(peer.frames_received(), 0u);

  // The victim's machine loses its path: its loop no longer runs. Coming back from a
  // new address it gets its MAC and address back within about the probe's second.
  const std::string address = *victim.control_with(R"("type":"Assigned")");
  RelayClient returned(relay, source(3));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = register_as(returned, mac(1), {&peer});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(answer, address);
  peer.send(frame(mac(1), mac(2)));
  EXPECT_TRUE(run_until(
      {&returned, &peer}, [&] { return returned.frames_received() == 1; }, 5s));

  const auto counters = relay.counters();
  EXPECT_EQ(counters.at("hijacks_refused"), 1u);
  EXPECT_EQ(counters.at("takeovers"), 1u);
  EXPECT_EQ(counters.at("frames_unregistered"), 1u);
}

TEST(HostilePeers, OneSourceCannotTakeMoreThanItsShareOfThePool) {
  LiveRelay relay({.args = {"--max-sessions-per-source", "3"}});
  std::vector<std::unique_ptr<RelayClient>> greedy;
  int addresses = 0;
  for (std::uint8_t i = 0; i < 5; ++i) {
    greedy.push_back(std::make_unique<RelayClient>(relay, source(2)));
    const auto answer = register_as(*greedy.back(), mac(10 + i));
    if (assigned(answer)) {
      ++addresses;
    } else {
      EXPECT_NE(answer.find(R"("type":"Refused")"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(addresses, 3);
  RelayClient other(relay, source(1));
  EXPECT_TRUE(assigned(register_as(other, mac(1))));
  EXPECT_EQ(relay.counters().at("source_limit_refused"), 2u);
}

TEST(HostilePeers, TheSwitchTableAndFloodingStayBounded) {
  LiveRelay relay({.args = {"--flood-rate", "50"}});
  RelayClient attacker(relay, source(2));
  RelayClient bystander(relay, source(3));
  RelayClient quiet(relay, source(4));
  ASSERT_TRUE(assigned(register_as(attacker, mac(2))));
  ASSERT_TRUE(assigned(register_as(bystander, mac(3))));
  ASSERT_TRUE(assigned(register_as(quiet, mac(4))));
  const std::vector<RelayClient*> all{&attacker, &bystander, &quiet};

  // Spoofed sources are not learned; a flood of broadcasts and unknown destinations is
  // cut to the rate; unicast to a machine that has sent nothing yet reaches only it.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) {
    const MacAddress spoofed{
        0x52, 0x54, 0x01, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    attacker.send(frame(kBroadcast, spoofed));
    attacker.send(frame(i % 2 ? kBroadcast : spoofed, mac(2)));
    if (i % 100 == 99) attacker.run_for(5ms);
  }
  const protocol::Bytes to_quiet = frame(mac(4), mac(2));
  attacker.send(to_quiet);
  run_until(
      all, [] { return false; }, 1s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto counters = relay.counters();
  EXPECT_EQ(counters.at("frames_spoofed"), 3000u);
  EXPECT_GT(counters.at("floods_limited"), 2500u);
  EXPECT_LE(bystander.frames_received(), static_cast<std::size_t>(50 + 50 * seconds) + 1);
  const auto got = [&](const RelayClient& client) {
    return std::count(client.received().begin(), client.received().end(), to_quiet);
  };
  EXPECT_EQ(got(quiet), 1);
  EXPECT_EQ(got(bystander), 0);
}

// What a peer sends after its handshake, and the code the relay must close with.
struct H3Case {
  const char* name;
  std::function<void(QuicPeer&)> send;
  std::uint64_t code;
};

TEST(HostilePeers, HttpRulesCloseTheConnectionWithTheirCodes) {
  using namespace webtransport;
  const auto control_stream = [](QuicPeer& peer, const Bytes& frames, bool fin) {
    const std::int64_t id = peer.connection().open_uni_stream().value();
    Bytes bytes{static_cast<std::uint8_t>(kStreamTypeControl)};
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    peer.connection().write_stream(id, bytes, fin);
  };
  const Bytes settings = encode_frame(kFrameSettings, encode_settings_payload(client_settings()));
  const Bytes not_a_webtransport_request =
      encode_frame(kFrameHeaders, qpack_encode({{":method", "GET"}, {":path", "/"}}).value());
  const H3Case cases[] = {
      {"a control stream that starts with another frame",
       [&](QuicPeer& peer) { control_stream(peer, encode_frame(kFrameGoaway, Bytes{0}), false); },
       kH3MissingSettings},
      {"malformed SETTINGS",
       [&](QuicPeer& peer) {
         control_stream(peer, encode_frame(kFrameSettings, Bytes{0x40}), false);
       },
       kH3SettingsError},
      {"a second control stream",
       [&](QuicPeer& peer) {
         control_stream(peer, settings, false);
         control_stream(peer, settings, false);
       },
       kH3StreamCreationError},
      {"the control stream closed", [&](QuicPeer& peer) { control_stream(peer, settings, true); },
       kH3ClosedCriticalStream},
      {"a second HEADERS on a request answered 404",
       [&](QuicPeer& peer) {
         control_stream(peer, settings, false);
         Bytes twice = not_a_webtransport_request;
         const Bytes connect = encode_frame(
             kFrameHeaders, qpack_encode(webtransport_connect_headers("localhost", "/")).value());
         twice.insert(twice.end(), connect.begin(), connect.end());
         peer.connection().write_stream(peer.connection().open_bidi_stream().value(), twice, false);
       },
       kH3FrameUnexpected},
  };
  LiveRelay relay(RelayProcess::Options{});
  for (const H3Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPeer peer(source(2), relay.port());
    ASSERT_TRUE(peer.handshake());
    c.send(peer);
    ASSERT_TRUE(peer.pump_until([&] { return peer.closed().has_value(); }, 5s));
    EXPECT_NE(peer.closed()->find("application error " + std::to_string(c.code)), std::string::npos)
        << *peer.closed();
  }
  EXPECT_EQ(relay.counters().at("sessions"), 0u);
}

TEST(HostilePeers, OversizedHeadersAreRefusedWithoutBeingRead) {
  using namespace webtransport;
  LiveRelay relay(RelayProcess::Options{});
  QuicPeer peer(source(2), relay.port());
  ASSERT_TRUE(peer.handshake());
  // A field section far over the announced 4096 bytes, then a small one with too many fields.
  std::vector<HeaderField> huge = webtransport_connect_headers("localhost", "/");
  huge.push_back({"x-padding", std::string(60000, 'a')});
  std::vector<HeaderField> many = webtransport_connect_headers("localhost", "/");
  for (int i = 0; i < 40; ++i) many.push_back({"x-" + std::to_string(i), "1"});
  const std::int64_t first = peer.connection().open_bidi_stream().value();
  const std::int64_t second = peer.connection().open_bidi_stream().value();
  peer.connection().write_stream(first, encode_frame(kFrameHeaders, qpack_encode(huge).value()),
                                 false);
  peer.connection().write_stream(second, encode_frame(kFrameHeaders, qpack_encode(many).value()),
                                 false);
  ASSERT_TRUE(peer.pump_until(
      [&] { return peer.stream_reset(first) && !peer.stream_data(second).empty(); }, 5s));
  FrameReader reader;
  reader.feed(peer.stream_data(second));
  const auto response = reader.next();
  ASSERT_TRUE(response && response->type == kFrameHeaders);
  EXPECT_EQ(qpack_decode(response->payload).value(),
            (std::vector<HeaderField>{{":status", "431"}}));
  const auto counters = relay.counters();
  EXPECT_EQ(counters.at("requests_refused"), 2u);
  EXPECT_EQ(counters.at("sessions"), 0u);
}

TEST(HostilePeers, ARelayWhoseOutputNobodyReadsKeepsForwarding) {
  LiveRelay relay({.args = {"--log-level", "trace"}, .stderr_to_pipe = true});
  RelayClient a(relay, source(2));
  RelayClient b(relay, source(3));
  ASSERT_TRUE(assigned(register_as(a, mac(2))));
  ASSERT_TRUE(assigned(register_as(b, mac(3))));
  // Counters lines fill stdout, trace lines for every datagram fill stderr.
  for (int i = 0; i < 300; ++i) {
    ::kill(relay.pid(), SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 2000; ++i) {
    a.send(frame(mac(3), mac(2)));
    if (i % 50 == 49)
      run_until(
          {&a, &b}, [] { return false; }, 5ms);
  }
  EXPECT_TRUE(run_until(
      {&a, &b}, [&] { return b.frames_received() >= 1900; }, 10s))
      << b.frames_received();
  EXPECT_GT(relay.counters().at("lines_dropped"), 0u);
}

// A relay that cannot keep up loses packets in the kernel, where its own counters would not
// see them; the operator is told how many, and the relay serves on once it catches up.
TEST(HostilePeers, WhatARelayThatFellBehindLostInTheKernelIsCounted) {
  LiveRelay relay(RelayProcess::Options{});
  // Up and serving first: under ThreadSanitizer a SIGUSR1 sent while the relay's threads are
  // still starting can go unanswered.
  RelayClient before(relay, source(1));
  ASSERT_TRUE(assigned(register_as(before, mac(1))));
  EXPECT_EQ(relay.counters().at("socket_drops"), 0u);

  const int flood = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(flood, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stopped, the relay reads nothing: 24 MB of packets are more than the few MiB a socket
  // may hold on any system.
  ::kill(relay.pid(), SIGSTOP);
  constexpr std::uint64_t kSent = 20'000;
  // A long header of QUIC version 1 whose connection id is longer than QUIC allows: the relay
  // drops each at once when it reads it, so that catching up costs it little (under
  // ThreadSanitizer too), and answers none.
  std::vector<std::uint8_t> junk(1200, 0x40);
  junk[0] = 0xc0;
  junk[1] = junk[2] = junk[3] = 0x00;
  junk[4] = 0x01;
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; i < kSent; ++i) {
    if (::sendto(flood, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(junk.size())) {
      ++sent;
    }
  }
  ::close(flood);
  ::kill(relay.pid(), SIGCONT);

  const std::uint64_t dropped = relay.counters().at("socket_drops");
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(dropped, sent);
  RelayClient after(relay, source(2));
  EXPECT_TRUE(assigned(register_as(after, mac(2))));
}

}  // namespace
}  // namespace orvane::relay::test
