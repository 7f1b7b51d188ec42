// The relay's workers switch unicast frames between registered sessions themselves, by copies
// of the switch table, and hand them to each other when the receiver's connection runs on
// another thread. These tests drive sessions spread over several workers (clients from
// different source addresses land on different sockets) to where that could go wrong: order
// and completeness across the hand-over, a sender whose frames take both ways (the relay
// thread's and the workers'), a receiver that ends while frames for it are on their way from
// other threads, and a MAC that changes hands while frames for it flow.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocol/decode.h"
#include "protocol/encode.h"
#include "protocol/reassembly_table.h"
#include "relay/relay_client.h"
#include "relay/relay_process.h"

namespace orvane::relay::test {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::MacAddress;

MacAddress mac(std::uint8_t last) {
  return {0x52, 0x54, 0x00, 0x0a, 0x00, last};
}

std::string source(int n) {
  return "127.0.0." + std::to_string(n);
}

class LiveRelay : public RelayProcess {
 public:
  using RelayProcess::RelayProcess;
  ~LiveRelay() { EXPECT_TRUE(running()) << "the relay ended during the test:\n" << log_text(); }
};

// An Ethernet frame whose payload names its sender and its number in the sender's sequence.
Bytes ethernet(const MacAddress& to, const MacAddress& from, std::uint16_t number,
               std::size_t length) {
  Bytes bytes(length, static_cast<std::uint8_t>(number));
  std::copy(to.begin(), to.end(), bytes.begin());
  std::copy(from.begin(), from.end(), bytes.begin() + 6);
  bytes[12] = 0x88;  // a local experimental EtherType
  bytes[13] = 0xb5;
  bytes[14] = from[5];
  bytes[15] = static_cast<std::uint8_t>(number >> 8);
  bytes[16] = static_cast<std::uint8_t>(number & 0xff);
  return bytes;
}

// Sends a frame as the add-on does: whole when it fits one datagram, else in chunks.
class Sender {
 public:
  Sender(RelayClient& client, MacAddress own) : client_(client), own_(own) {}

  void send(const MacAddress& to, std::size_t length) {
    const Bytes frame = ethernet(to, own_, next_++, length);
    if (protocol::fits_one_datagram(frame.size())) {
      client_.send(protocol::encode_frame_datagram(frame));
      return;
    }
    for (const auto& chunk : protocol::split_frame(frame, frame_id_++)) client_.send(chunk);
  }

 private:
  RelayClient& client_;
  MacAddress own_;
  std::uint16_t next_ = 0;
  std::uint16_t frame_id_ = 0;
};

// The frames a client received, chunks joined, in the order they were completed.
std::vector<Bytes> frames_of(const RelayClient& client) {
  std::vector<Bytes> frames;
  protocol::ReassemblyTable chunks;
  for (const auto& datagram : client.received()) {
    const auto decoded = protocol::decode_datagram(datagram);
    if (const auto* whole = std::get_if<protocol::FrameDatagram>(&decoded)) {
      frames.emplace_back(whole->frame.begin(), whole->frame.end());
    } else if (const auto* chunk = std::get_if<protocol::ChunkDatagram>(&decoded)) {
      if (auto joined = chunks.offer(chunk->frame_id, chunk->index, chunk->count, chunk->data)) {
        frames.push_back(std::move(joined->bytes));
      }
    }
  }
  return frames;
}

std::vector<RelayClient*> pointers(const std::vector<std::unique_ptr<RelayClient>>& clients) {
  std::vector<RelayClient*> all;
  for (const auto& client : clients) {
    if (client) all.push_back(client.get());
  }
  return all;
}

TEST(WorkerSwitching, FramesBetweenSessionsOfDifferentWorkersArriveInOrderAndWhole) {
  LiveRelay relay(RelayProcess::Options{.args = {"--threads", "4"}});
  constexpr int kClients = 8;
  constexpr int kRounds = 10;
  constexpr int kFramesPerRound = 10;
  std::vector<std::unique_ptr<RelayClient>> clients;
  std::vector<Sender> senders;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RelayClient>(relay, source(i + 1)));
    ASSERT_TRUE(assigned(register_as(*clients.back(), mac(i + 1), pointers(clients))));
  }
  for (int i = 0; i < kClients; ++i) senders.emplace_back(*clients[i], mac(i + 1));

  // Each sends its neighbour whole and chunked frames in turn, a round at a time so that no
  // buffer on the way overflows.
  const auto length = [](int number) { return number % 2 == 0 ? std::size_t{100} : 1400; };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i) {
      for (int k = 0; k < kFramesPerRound; ++k) {
        senders[i].send(mac((i + 1) % kClients + 1), length(round * kFramesPerRound + k));
      }
    }
    const auto expected = static_cast<std::size_t>((round + 1) * kFramesPerRound);
    ASSERT_TRUE(run_until(
        pointers(clients),
        [&] {
          return std::all_of(clients.begin(), clients.end(),
                             [&](const auto& c) { return frames_of(*c).size() >= expected; });
        },
        20s))
        << "round " << round;
  }
  for (int i = 0; i < kClients; ++i) {
    const int from = (i + kClients - 1) % kClients;
    const auto frames = frames_of(*clients[i]);
    ASSERT_EQ(frames.size(), std::size_t{kRounds * kFramesPerRound}) << "client " << i;
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const Bytes expected = ethernet(mac(i + 1), mac(from + 1), static_cast<std::uint16_t>(n),
                                      length(static_cast<int>(n)));
      ASSERT_EQ(frames[n], expected) << "client " << i << ", frame " << n;
    }
  }
  const auto counters = relay.counters();
  EXPECT_EQ(counters.at("frames_forwarded"), std::uint64_t{kClients * kRounds * kFramesPerRound});
  EXPECT_EQ(counters.at("thread_dropped"), 0u);
}

// A sender's frames go by the relay thread until the workers' table knows it, and its
// broadcasts always do; the unicast frames the workers switch must not overtake them.
TEST(WorkerSwitching, ASendersFramesKeepTheirOrderWhereTheyTakeBothWays) {
  struct Case {
    const char* name;
    bool sent_behind_the_register;  // else only once the sender is registered
    int broadcast_every;            // 0: none
  };
  const Case cases[] = {
      {"frames right behind the Register", true, 0},
      {"a broadcast now and then", false, 4},
      {"both", true, 3},
  };
  constexpr int kReceivers = 3;
  constexpr int kRounds = 6;
  constexpr int kFramesPerRound = 60;
  const MacAddress broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRelay relay(RelayProcess::Options{.args = {"--threads", "4"}});
    std::vector<std::unique_ptr<RelayClient>> receivers;
    for (int i = 0; i < kReceivers; ++i) {
      receivers.push_back(std::make_unique<RelayClient>(relay, source(i + 1)));
      ASSERT_TRUE(assigned(register_as(*receivers.back(), mac(i + 1), pointers(receivers))));
    }
    RelayClient from(relay, source(10));
    const MacAddress own = mac(10);
    if (c.sent_behind_the_register) {
      ASSERT_TRUE(from.connect());
      from.send(protocol::encode_register(own));
    } else {
      ASSERT_TRUE(assigned(register_as(from, own, pointers(receivers))));
    }
    auto everyone = pointers(receivers);
    everyone.push_back(&from);

    Sender sender(from, own);
    // The numbers each receiver is to get, in order.
    std::vector<std::vector<int>> expected(kReceivers);
    int number = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kFramesPerRound; ++k, ++number) {
        const bool to_all = c.broadcast_every > 0 && number % c.broadcast_every == 0;
        const int to = number % kReceivers;
        sender.send(to_all ? broadcast : mac(to + 1), number % 2 == 0 ? 100 : 1400);
        for (int r = 0; r < kReceivers; ++r) {
          if (to_all || r == to) expected[r].push_back(number);
        }
      }
      const auto numbers_at = [&](int r) {
        std::vector<int> numbers;
        for (const auto& frame : frames_of(*receivers[r])) {
          if (std::equal(own.begin(), own.end(), frame.begin() + 6)) {
            numbers.push_back(frame[15] << 8 | frame[16]);
          }
        }
        return numbers;
      };
      const auto all_arrived = [&] {
        for (int r = 0; r < kReceivers; ++r) {
          if (numbers_at(r).size() < expected[r].size()) return false;
        }
        return true;
      };
      ASSERT_TRUE(run_until(everyone, all_arrived, 20s)) << "round " << round;
      for (int r = 0; r < kReceivers; ++r) {
        ASSERT_EQ(numbers_at(r), expected[r]) << "receiver " << r << ", round " << round;
      }
    }
    EXPECT_EQ(relay.counters().at("thread_dropped"), 0u);
  }
}

// Frames for a session that ends are on their way from other workers' threads: they must
// find it gone, not freed (the sanitizer runs of this test say so), and the MAC must be
// free for the machine's next session.
TEST(WorkerSwitching, AReceiverThatEndsWhileOthersSendToItHarmsNoOne) {
  LiveRelay relay(RelayProcess::Options{.args = {"--threads", "4"}});
  constexpr int kSenders = 4;
  auto target = std::make_unique<RelayClient>(relay, source(1));
  ASSERT_TRUE(assigned(register_as(*target, mac(1))));
  std::vector<std::unique_ptr<RelayClient>> clients;
  std::vector<Sender> senders;
  for (int i = 0; i < kSenders; ++i) {
    clients.push_back(std::make_unique<RelayClient>(relay, source(i + 2)));
    auto others = pointers(clients);
    others.push_back(target.get());
    ASSERT_TRUE(assigned(register_as(*clients.back(), mac(i + 2), others)));
  }
  for (int i = 0; i < kSenders; ++i) senders.emplace_back(*clients[i], mac(i + 2));
  const auto burst = [&] {
    for (auto& sender : senders) {
      sender.send(mac(1), 100);
      sender.send(mac(1), 1400);
    }
  };
  auto everyone = pointers(clients);
  everyone.push_back(target.get());
  ASSERT_TRUE(run_until(
      everyone,
      [&] {
        burst();
        return frames_of(*target).size() >= 40;
      },
      20s));

  target.reset();  // closes its session at once, its frames still coming
  run_until(
      pointers(clients),
      [&] {
        burst();
        return false;
      },
      500ms);

  RelayClient next(relay, source(20));
  ASSERT_TRUE(assigned(register_as(next, mac(1), pointers(clients), burst)));
  auto with_next = pointers(clients);
  with_next.push_back(&next);
  EXPECT_TRUE(run_until(
      with_next,
      [&] {
        burst();
        return frames_of(next).size() >= 20;
      },
      20s));
  EXPECT_GE(relay.counters().at("live"), std::uint64_t{kSenders + 1});
}

// A machine that lost its path comes back in a new session while a peer keeps sending to
// it: the table that the workers switch by changes under the traffic, and the frames go to
// the new session once it holds the MAC.
TEST(WorkerSwitching, AMacTakenOverWhileFramesFlowToItMovesWithItsFrames) {
  LiveRelay relay(RelayProcess::Options{.args = {"--threads", "4"}});
  RelayClient holder(relay, source(1));
  RelayClient peer(relay, source(2));
  ASSERT_TRUE(assigned(register_as(holder, mac(1))));
  ASSERT_TRUE(assigned(register_as(peer, mac(2), {&holder})));
  Sender sender(peer, mac(2));
  const auto send = [&] {
    sender.send(mac(1), 100);
    sender.send(mac(1), 1400);
  };
  ASSERT_TRUE(run_until(
      {&holder, &peer},
      [&] {
        send();
        return frames_of(holder).size() >= 20;
      },
      20s));

  // The holder's loop runs no more: it answers nothing, and the probe hands its MAC over.
  RelayClient returned(relay, source(3));
  const std::string address = *holder.control_with(R"("type":"Assigned")");
  EXPECT_EQ(register_as(returned, mac(1), {&peer}, send), address);
  EXPECT_TRUE(run_until(
      {&returned, &peer},
      [&] {
        send();
        return frames_of(returned).size() >= 20;
      },
      20s));
  const auto counters = relay.counters();
  EXPECT_EQ(counters.at("takeovers"), 1u);
  EXPECT_EQ(counters.at("live"), 2u);
}

}  // namespace
}  // namespace orvane::relay::test
