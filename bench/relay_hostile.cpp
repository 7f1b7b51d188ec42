// What hostile peers cost the reference relay, one attack at a time, each from its own
// loopback source addresses, next to a normal client. Prints figures, asserts nothing; runs
// against any build of the relay, so that two builds can be compared:
//
//   build/bench/relay_hostile [path/to/orvane-relay]

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

namespace {

using namespace std::chrono_literals;
using namespace orvane;
using relay::test::Bytes;
using relay::test::QuicPeer;
using relay::test::RelayClient;
using relay::test::RelayProcess;
using Clock = std::chrono::steady_clock;

std::string source(int n) {
  return "127.0." + std::to_string(n / 250) + "." + std::to_string(2 + n % 250);
}

// The low 24 bits of the number become the last three bytes: mac(1) is 52:54:00:00:00:01 and
// mac(0x10000) is 52:54:00:01:00:00. Numbers below 2^24 therefore never share an address.
protocol::MacAddress mac(unsigned n) {
  return {0x52,
          0x54,
          0x00,
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

const protocol::MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Builds an Ethernet frame and wraps it as the datagram a client sends. The length must be at
// least 14, because the two addresses and the EtherType are written over the filler without a
// check.
Bytes frame(const protocol::MacAddress& to, const protocol::MacAddress& from,
            std::size_t length = 60) {
  Bytes bytes(length, 0x42);
  std::copy(to.begin(), to.end(), bytes.begin());
  std::copy(from.begin(), from.end(), bytes.begin() + 6);
  bytes[12] = 0x88;
  bytes[13] = 0xb5;
  return protocol::encode_frame_datagram(bytes);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A name the relay does not report reads as 0, so a build without that counter still runs through
// and prints a figure.
std::uint64_t counter(RelayProcess& relay, const std::string& name) {
  const auto counters = relay.counters();
  const auto found = counters.find(name);
  return found == counters.end() ? 0 : found->second;
}

// Connects, registers, and waits for the answer; "assigned", "refused" or why not.
std::string join(RelayClient& client, const protocol::MacAddress& address,
                 std::vector<RelayClient*> others = {}, std::chrono::milliseconds wait = 3s) {
  // A failed connect ends here with its reason in the answer, so callers that compare with
  // "assigned" count it as not assigned.
  if (auto connected = client.connect(10s); !connected) {
    return "no session (" + connected.error().text() + ")";
  }
  client.send(protocol::encode_register(address));
  // The joining client has to be driven as well, or its own answer would not be taken in. The list
  // is a copy, so the caller's stays as it was; clients passed in are kept running during the
  // wait.
  others.push_back(&client);
  std::string answer = "no answer";
  relay::test::run_until(
      others,
      [&] {
        // Both texts are looked for on each turn, and the refusal comes second, so it wins if a
        // client has received both.
        if (client.control_with(R"("type":"Assigned")")) answer = "assigned";
        if (client.control_with(R"("type":"Refused")")) answer = "refused";
        return answer != "no answer";
      },
      wait);
  return answer;
}

// A normal client from 127.0.0.1 while `attack` runs on another thread.
void normal_client_during(RelayProcess& relay, const std::function<void()>& attack) {
  // The attack gets its own thread because join blocks this one while it drives the normal client.
  std::thread attacker(attack);
  // A head start of half a second, so that the normal client arrives when the attack is already
  // under way.
  std::this_thread::sleep_for(500ms);
  RelayClient normal(relay.port(), relay.digest_hex(), "127.0.0.1");
  // The time covers the whole of join: connecting, registering and waiting for the answer.
  const auto started = Clock::now();
  const std::string answer = join(normal, mac(1));
  std::printf("    normal client from 127.0.0.1 during it: %s after %.0f ms\n", answer.c_str(),
              1000 * seconds_since(started));
  // The attack refers to locals of the calling function, so it must have ended before this
  // returns. Callers also read the relay's figures right afterwards and want the whole attack in
  // them.
  attacker.join();
}

// Runs once per call against a fresh relay. The number of sources decides only how many sockets
// the same 4,200 packets are spread over, so calls with different counts can be compared.
void handshake_flood(const std::string& binary, int sources) {
  RelayProcess relay({.args = {}, .binary = binary});
  std::vector<Bytes> initials;
  // Made before the flood and before the baselines below, so that the sending thread only has to
  // send and can keep its pace.
  for (int i = 0; i < 4200; ++i) initials.push_back(QuicPeer::first_initial(relay.port()));
  const std::size_t rss = relay.rss_kib();
  const double cpu = relay.cpu_seconds();
  std::printf("  1. 4,200 first Initials in 2.4 s from %d source(s), never answered\n", sources);
  normal_client_during(relay, [&] {
    std::vector<relay::test::Fd> sockets;
    for (int n = 0; n < sources; ++n)
      sockets.push_back(relay::test::udp_socket(source(n), relay.port()));
    const auto start = Clock::now();
    // Packets go round the sockets in turn: with 16 sources, packets 0, 16 and 32 leave from the
    // first.
    for (std::size_t i = 0; i < initials.size(); ++i) {
      (void)::send(sockets[i % sockets.size()].get(), initials[i].data(), initials[i].size(), 0);
      // Each deadline counts from the start, so one late wake-up does not delay all that follow.
      // The division is in whole milliseconds: after packet 2 the loop waits until 1 ms, after
      // packet 2,100 until 1,200 ms.
      std::this_thread::sleep_until(start + i * 2400ms / initials.size());
    }
  });
  std::printf("    relay RSS %zu -> %zu KiB, CPU %.2f s; after 5 s more: %zu KiB\n", rss,
              relay.rss_kib(), relay.cpu_seconds() - cpu,
              (std::this_thread::sleep_for(5s), relay.rss_kib()));
}

// These peers complete at most the QUIC handshake and never ask for a session, so what they send
// has no session to belong to. The figure of interest is how far the relay's memory grows while it
// holds or drops that data.
void datagrams_before_session(const std::string& binary) {
  RelayProcess relay({.args = {}, .binary = binary});
  const std::size_t rss = relay.rss_kib();
  std::vector<std::unique_ptr<QuicPeer>> peers;
  // Taking the number modulo 10 gives each of the ten sources five connections.
  for (int i = 0; i < 50; ++i) {
    peers.push_back(std::make_unique<QuicPeer>(source(i % 10), relay.port()));
    (void)peers.back()->handshake();
  }
  Bytes datagram(1100, 0x17);
  datagram[0] = 0x00;
  // Everything is queued before anything is pumped: 50 times 2,000 datagrams of 1,100 bytes, 110
  // MB offered in all.
  for (auto& peer : peers) {
    for (int i = 0; i < 2000; ++i) (void)peer->connection().queue_datagram(datagram);
  }
  const auto start = Clock::now();
  // The peers share this thread, so each gets a slice of 5 ms in turn. The predicate is never
  // true, so a slice ends by time; one round over 50 peers takes about 250 ms, which leaves room
  // for about ten rounds.
  while (seconds_since(start) < 2.5) {
    for (auto& peer : peers) peer->pump_until([] { return false; }, 5ms);
  }
  std::printf(
      "  2. 50 connections from 10 sources, 2,000 datagrams of 1,100 bytes each, no CONNECT\n");
  std::printf("    relay RSS %zu -> %zu KiB; early_datagrams_dropped=%llu\n", rss, relay.rss_kib(),
              static_cast<unsigned long long>(counter(relay, "early_datagrams_dropped")));
  RelayClient normal(relay.port(), relay.digest_hex(), "127.0.0.1");
  const auto started = Clock::now();
  const std::string answer = join(normal, mac(1));
  std::printf("    normal client afterwards: %s after %.0f ms\n", answer.c_str(),
              1000 * seconds_since(started));
}

// Two questions about one MAC: can a second session take it from a live one, and how soon does its
// owner get it back after losing the first path?
void hijack(const std::string& binary) {
  RelayProcess relay({.args = {}, .binary = binary});
  RelayClient victim(relay.port(), relay.digest_hex(), "127.0.0.1");
  RelayClient peer(relay.port(), relay.digest_hex(), "127.0.0.1");
  join(victim, mac(1));
  join(peer, mac(2));
  RelayClient stranger(relay.port(), relay.digest_hex(), source(0));
  // The victim and its peer are driven during this join, so the victim's session is live when the
  // stranger asks for its address.
  const std::string answer = join(stranger, mac(1), {&victim, &peer});
  // A broadcast that carries the victim's MAC as its source would move the address to the stranger
  // in a relay that learns addresses from traffic.
  stranger.send(frame(kBroadcast, mac(1)));
  relay::test::run_until(
      {&victim, &peer, &stranger}, [] { return false; }, 200ms);
  // Counted after the 200 ms above, so that the stranger's broadcast is not mistaken for one of
  // the 20 frames that follow.
  const std::size_t victim_before = victim.frames_received();
  const std::size_t stranger_before = stranger.frames_received();
  for (int i = 0; i < 20; ++i) peer.send(frame(mac(1), mac(2)));
  relay::test::run_until(
      {&victim, &peer, &stranger}, [] { return false; }, 500ms);
  std::printf("  3. a stranger registers a live machine's MAC, then sends one frame from it\n");
  std::printf("    stranger: %s; of 20 frames for that MAC the victim got %zu, the stranger %zu\n",
              answer.c_str(), victim.frames_received() - victim_before,
              stranger.frames_received() - stranger_before);
  // The victim's machine loses its path and comes back from elsewhere.
  RelayClient returned(relay.port(), relay.digest_hex(), source(1));
  const auto started = Clock::now();
  // Only the peer is driven beside the returning client. The old victim is left out, so it no
  // longer answers the relay, and the long wait gives the relay time to give up the silent
  // session.
  const std::string back = join(returned, mac(1), {&peer}, 40s);
  std::printf("    the victim, silent, returns from a new address: %s after %.0f ms\n",
              back.c_str(), 1000 * seconds_since(started));
}

// The default pool is 240 addresses, so this source asks for all of it. What the next client is
// told shows whether one source can use it up.
void pool_from_one_source(const std::string& binary) {
  RelayProcess relay({.args = {}, .binary = binary});
  std::vector<std::unique_ptr<RelayClient>> greedy;
  int assigned = 0;
  for (unsigned i = 0; i < 240; ++i) {
    // The clients stay in the vector until the end of the run, so no session is ended by its
    // client's destruction while later ones join.
    greedy.push_back(std::make_unique<RelayClient>(relay.port(), relay.digest_hex(), source(0)));
    // The MACs run from mac(100) to mac(339), clear of the mac(1) used by the next client. The
    // shorter wait bounds the run when the relay leaves requests unanswered.
    if (join(*greedy.back(), mac(100 + i), {}, 1s) == "assigned") ++assigned;
  }
  RelayClient next(relay.port(), relay.digest_hex(), "127.0.0.1");
  const std::string answer = join(next, mac(1));
  std::printf("  4. 240 sessions from one source, each with a new MAC\n");
  std::printf("    that source got %d addresses; the next client from another source: %s\n",
              assigned, answer.c_str());
}

// One session sends from many source MACs it never registered, then another sends from the same
// ones. The relay's CPU is measured for the second pass only, and a third session then shows where
// frames for those MACs end up.
void spoofed_sources(const std::string& binary) {
  RelayProcess relay({.args = {}, .binary = binary});
  RelayClient a(relay.port(), relay.digest_hex(), source(0));
  RelayClient b(relay.port(), relay.digest_hex(), source(1));
  RelayClient sender(relay.port(), relay.digest_hex(), source(2));
  RelayClient bystander(relay.port(), relay.digest_hex(), source(3));
  const std::vector<RelayClient*> all{&a, &b, &sender, &bystander};
  join(a, mac(1));
  join(b, mac(2));
  join(sender, mac(3));
  join(bystander, mac(4));
  constexpr unsigned kSpoofed = 70000;  // past the 65,536 a learning table held
  const auto flood_from = [&](RelayClient& client) {
    for (unsigned i = 0; i < kSpoofed; ++i) {
      // The sources start at 0x10000, far above the registered mac(1) to mac(4), and nobody here
      // registers the destination mac(5).
      client.send(frame(mac(5), mac(0x10000 + i)));
      // A short pause after every 64 frames lets all four clients send and receive. The last pause
      // comes after frame 69,952; the wait after the loop covers the remaining 48.
      if (i % 64 == 63)
        relay::test::run_until(
            all, [] { return false; }, 2ms);
    }
    relay::test::run_until(
        all, [] { return false; }, 300ms);
  };
  flood_from(a);
  // Read after the first flood and its settling time, so that the difference holds only the
  // claiming pass.
  const double cpu = relay.cpu_seconds();
  flood_from(b);  // the same MACs, claimed by another session
  const double claim_cpu = relay.cpu_seconds() - cpu;
  // Both counts start after the floods, so copies of flooded frames are not added to the 1,000
  // frames measured next.
  const std::size_t before = bystander.frames_received();
  const std::size_t claimer_before = b.frames_received();
  for (unsigned i = 0; i < 1000; ++i) {
    // Goes to the first 1,000 of the spoofed MACs. A bystander that receives them too shows that
    // the relay spreads such frames instead of sending them to one session.
    sender.send(frame(mac(0x10000 + i), mac(3)));
    if (i % 64 == 63)
      relay::test::run_until(
          all, [] { return false; }, 2ms);
  }
  relay::test::run_until(
      all, [] { return false; }, 300ms);
  std::printf("  5. %u spoofed source MACs from one session, then claimed by another\n", kSpoofed);
  std::printf(
      "    relay CPU %.1f us a claiming frame; of 1,000 frames for those MACs the claimer got %zu,"
      " a bystander %zu\n",
      1e6 * claim_cpu / kSpoofed, b.frames_received() - claimer_before,
      bystander.frames_received() - before);
}

void oversized_headers(const std::string& binary) {
  RelayProcess relay({.args = {}, .binary = binary});
  QuicPeer peer(source(0), relay.port());
  (void)peer.handshake();
  auto fields = webtransport::webtransport_connect_headers("localhost", "/");
  fields.push_back({"x-padding", std::string(65000, 'a')});
  // Encoded once, before the CPU reading; every stream below carries the same payload.
  const Bytes payload = webtransport::qpack_encode(fields).value();
  const double cpu = relay.cpu_seconds();
  std::vector<std::int64_t> streams;
  for (int i = 0; i < 16; ++i) {
    const auto stream = peer.connection().open_bidi_stream();
    // Running out of streams ends the loop early, and the reset count is then printed against the
    // streams that did open.
    if (!stream) break;
    streams.push_back(stream.value());
    peer.connection().write_stream(
        stream.value(), webtransport::encode_frame(webtransport::kFrameHeaders, payload), false);
  }
  // The writes above are carried out while the peer is pumped, and resets from the relay are
  // noticed in the same two seconds.
  peer.pump_until([] { return false; }, 2s);
  std::printf("  6. 16 HEADERS frames of 64 KiB before any CONNECT\n");
  const auto reset = std::count_if(streams.begin(), streams.end(),
                                   [&](std::int64_t id) { return peer.stream_reset(id); });
  // Spread over 16 frames, one clock tick of 10 ms is 0.625 ms, so smaller differences between two
  // builds mean nothing.
  std::printf(
      "    relay CPU %.2f ms a HEADERS frame (clock ticks of 10 ms); %ld of %zu streams reset\n",
      1000 * (relay.cpu_seconds() - cpu) / 16, static_cast<long>(reset), streams.size());
}

void broadcast_flood(const std::string& binary) {
  RelayProcess relay({.args = {}, .binary = binary});
  std::vector<std::unique_ptr<RelayClient>> clients;
  std::vector<RelayClient*> all;
  for (unsigned i = 0; i < 19; ++i) {
    clients.push_back(std::make_unique<RelayClient>(relay.port(), relay.digest_hex(), source(i)));
    join(*clients.back(), mac(i + 1));
    all.push_back(clients.back().get());
  }
  // Read once all have joined, so that only the flood counts.
  const std::uint64_t before = counter(relay, "bytes_forwarded");
  constexpr unsigned kFrames = 5000;
  for (unsigned i = 0; i < kFrames; ++i) {
    clients[0]->send(frame(kBroadcast, mac(1), 500));
    // A pause after every 50 frames, 100 in all, lets the sender's queue drain and the 18
    // receivers take in their copies.
    if (i % 50 == 49)
      relay::test::run_until(
          all, [] { return false; }, 2ms);
  }
  relay::test::run_until(
      all, [] { return false; }, 500ms);
  const double out = static_cast<double>(counter(relay, "bytes_forwarded") - before);
  std::printf("  7. one session floods %u broadcast frames of 500 bytes to 18 others\n", kFrames);
  // The input is 5,000 times 500 bytes, 2,500,000. If the relay counts 500 bytes for each copy,
  // full delivery to 18 clients prints 18.0, and dropped copies lower it.
  std::printf("    bytes out / bytes in: %.1f\n", out / (kFrames * 500.0));
}

// Each client has registered its MAC but sent no frame, so the relay can direct these frames only
// by what it knows from registration.
void unicast_between_many(const std::string& binary) {
  RelayProcess relay({.args = {}, .binary = binary});
  constexpr unsigned kClients = 200;  // within the default pool of 240
  std::vector<std::unique_ptr<RelayClient>> clients;
  std::vector<RelayClient*> all;
  for (unsigned i = 0; i < kClients; ++i) {
    // Ten clients share each source, 20 sources in all, so that the run does not depend on one
    // source getting 200 addresses.
    clients.push_back(
        std::make_unique<RelayClient>(relay.port(), relay.digest_hex(), source(i / 10)));
    join(*clients.back(), mac(i + 1), {}, 1s);
    all.push_back(clients.back().get());
  }
  const std::uint64_t forwarded = counter(relay, "frames_forwarded");
  for (unsigned i = 0; i < kClients; ++i)
    clients[i]->send(frame(mac((i + 7) % kClients + 1), mac(i + 1)));
  relay::test::run_until(
      all, [] { return false; }, 2s);
  std::size_t delivered = 0;
  for (unsigned i = 0; i < kClients; ++i) {
    // Undoes the shift used for sending: client 0 sends to mac(8), so client 7 expects a frame
    // from mac(1). Adding kClients before taking 7 away keeps the unsigned sum from wrapping for
    // the first seven clients.
    const Bytes mine = frame(mac(i + 1), mac((i + kClients - 7) % kClients + 1));
    // Whole datagrams are compared, so stray frames meant for others do not count as delivered.
    delivered += std::count(clients[i]->received().begin(), clients[i]->received().end(), mine);
  }
  std::printf("  9. %u clients each send one frame to another's MAC, none sent before\n", kClients);
  std::printf("    %.1f %% delivered, %.1f copies a frame\n", 100.0 * delivered / kClients,
              static_cast<double>(counter(relay, "frames_forwarded") - forwarded) / kClients);
}

// A relay that waits for room in a full output pipe would stop forwarding, and B's count would
// fall short of 2,000.
void unread_output(const std::string& binary) {
  RelayProcess relay({.args = {"--log-level", "trace"}, .stderr_to_pipe = true, .binary = binary});
  RelayClient a(relay.port(), relay.digest_hex(), source(0));
  RelayClient b(relay.port(), relay.digest_hex(), source(1));
  join(a, mac(1));
  join(b, mac(2));
  for (int i = 0; i < 400; ++i) {
    ::kill(relay.pid(), SIGUSR1);
    // A pending SIGUSR1 absorbs further ones, so the pause gives the relay a chance to take each
    // signal by itself.
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 2000; ++i) {
    a.send(frame(mac(2), mac(1)));
    if (i % 50 == 49)
      relay::test::run_until(
          {&a, &b}, [] { return false; }, 5ms);
  }
  relay::test::run_until(
      {&a, &b}, [] { return false; }, 2s);
  std::printf("  10. nobody reads the relay's stdout and stderr (trace log, 400 counter lines)\n");
  std::printf("    of 2,000 frames B got %zu\n", b.frames_received());
}

}  // namespace

// Every attack starts its own relay, so no state carries over from one to the next. The flood runs
// first from one source and then from 16, to show what a limit by source address changes.
int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : ORVANE_RELAY_BINARY;
  std::printf("relay_hostile: %s\n", binary.c_str());
  handshake_flood(binary, 1);
  handshake_flood(binary, 16);
  datagrams_before_session(binary);
  hijack(binary);
  pool_from_one_source(binary);
  spoofed_sources(binary);
  oversized_headers(binary);
  broadcast_flood(binary);
  unicast_between_many(binary);
  unread_output(binary);
  return 0;
}
