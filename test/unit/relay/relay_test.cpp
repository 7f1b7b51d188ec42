#include "relay/relay.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocol/decode.h"
#include "protocol/encode.h"
#include "protocol/test_bytes.h"

namespace orvane::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::MacAddress;
using protocol::testing::bytes_of;
using protocol::testing::patterned;

const MacAddress kA{0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kB{0x52, 0x54, 0, 0, 0, 0xb};
const MacAddress kC{0x52, 0x54, 0, 0, 0, 0xc};
const MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Clock::time_point kStart = Clock::now();

Bytes ethernet_frame(const MacAddress& to, const MacAddress& from, std::size_t length) {
  Bytes frame = patterned(length, static_cast<std::uint8_t>(length));
  std::copy(to.begin(), to.end(), frame.begin());
  std::copy(from.begin(), from.end(), frame.begin() + 6);
  return frame;
}

Bytes control(std::string_view text) {
  return bytes_of(std::string("\x00", 1) + std::string(text));
}

std::vector<Bytes> assigned(const char* ip) {
  return {control(std::string(R"({"type":"Assigned","ip":[)") + ip + "]}")};
}

bool is_refusal(const Bytes& datagram) {
  const std::string text(datagram.begin(), datagram.end());
  return text.find(R"("type":"Refused")") != std::string::npos &&
         text.find(R"("type":"Assigned")") == std::string::npos;
}

// A relay whose sends and probes are captured; a pool of three addresses.
class RelayTest : public testing::Test {
 protected:
  RelayTest()
      : log_("relay-test"),
        budget_(std::make_shared<webtransport::MemoryBudget>(256 * 1024)),
        relay_(
            AddressPool(
                make_pool_range({10, 0, 2, 0}, 24, protocol::Ipv4Address{10, 0, 2, 252}).value()),
            RelayTransport{.send = [this](SessionId to, std::span<const std::uint8_t> payload)
                               -> webtransport::Result<void> {
                             if (to == refusing_)
                               return webtransport::Error{"datagram payload too large"};
                             sent_[to].emplace_back(payload.begin(), payload.end());
                             return {};
                           },
                           .probe_holder =
                               [this](SessionId holder, SessionId newcomer) {
                                 probes_.emplace_back(holder, newcomer);
                               }},
            RelayLimits{.sessions_per_source = 2, .flood_rate = 10}, log_, budget_) {}

  SessionId open(std::string source = "192.0.2.1") {
    return relay_.open_session(source + ":5000", source, kStart);
  }

  void receive(SessionId from, const Bytes& datagram, Clock::time_point at = kStart) {
    relay_.handle_datagram(from, datagram, at);
  }

  SessionId registered(const MacAddress& mac, std::string source = "192.0.2.1") {
    const SessionId id = open(std::move(source));
    receive(id, protocol::encode_register(mac));
    sent_[id].clear();
    return id;
  }

  // The frames a session received, reassembled as its client would.
  std::vector<Bytes> frames_to(SessionId id) {
    std::vector<Bytes> frames;
    protocol::ReassemblyTable table;
    for (const auto& datagram : sent_[id]) {
      const auto decoded = protocol::decode_datagram(datagram);
      if (const auto* whole = std::get_if<protocol::FrameDatagram>(&decoded)) {
        frames.emplace_back(whole->frame.begin(), whole->frame.end());
      } else if (const auto* chunk = std::get_if<protocol::ChunkDatagram>(&decoded)) {
        if (auto joined = table.offer(chunk->frame_id, chunk->index, chunk->count, chunk->data)) {
          frames.push_back(std::move(joined->bytes));
        }
      }
    }
    sent_[id].clear();
    return frames;
  }

  void send_split(SessionId from, const Bytes& frame, std::uint16_t id) {
    for (const auto& chunk : protocol::split_frame(frame, id)) receive(from, chunk);
  }

  spdlog::logger log_;
  std::shared_ptr<webtransport::MemoryBudget> budget_;
  std::map<SessionId, std::vector<Bytes>> sent_;
  std::vector<std::pair<SessionId, SessionId>> probes_;
  SessionId refusing_ = 0;
  Relay relay_;
};

TEST_F(RelayTest, AnswersRegisterWithTheSameAddressAndRefusesWhenThePoolIsHeld) {
  const SessionId a = open("192.0.2.1");
  receive(a, protocol::encode_register(kA));
  EXPECT_EQ(sent_[a], assigned("10,0,2,252"));
  receive(a, protocol::encode_register(kA));  // a repeated Register gets the same answer
  EXPECT_EQ(sent_[a], (std::vector<Bytes>{assigned("10,0,2,252")[0], assigned("10,0,2,252")[0]}));
  registered(kB, "192.0.2.2");
  registered(kC, "192.0.2.3");

  // Every address is held: the fourth MAC is told it gets none.
  const SessionId d = open("192.0.2.4");
  const MacAddress kD{0x52, 0x54, 0, 0, 0, 0xd};
  receive(d, protocol::encode_register(kD));
  ASSERT_EQ(sent_[d].size(), 1u);
  EXPECT_TRUE(is_refusal(sent_[d][0]));
  EXPECT_EQ(relay_.counters().assignments_refused, 1u);

  const auto summary = relay_.close_session(a, kStart);
  EXPECT_EQ(summary.mac, kA);
  EXPECT_EQ(summary.address, (protocol::Ipv4Address{10, 0, 2, 252}));
  sent_[d].clear();
  receive(d, protocol::encode_register(kD));
  EXPECT_EQ(sent_[d], assigned("10,0,2,252"));
}

TEST_F(RelayTest, SwitchesOnlyBetweenRegisteredSessionsByTheirOwnMacs) {
  const SessionId a = registered(kA, "192.0.2.1");
  const SessionId b = registered(kB, "192.0.2.2");
  const SessionId silent = open("192.0.2.3");  // never registers

  // B has sent nothing yet, but its Register told where it is.
  const Bytes to_b = ethernet_frame(kB, kA, 60);
  receive(a, protocol::encode_frame_datagram(to_b));
  EXPECT_EQ(frames_to(b), std::vector<Bytes>{to_b});

  const Bytes reply = ethernet_frame(kA, kB, 1400);  // split by B, split again for A
  send_split(b, reply, 7);
  EXPECT_EQ(frames_to(a), std::vector<Bytes>{reply});

  // Flooded frames reach registered sessions only.
  const Bytes broadcast = ethernet_frame(kBroadcast, kA, 42);
  const Bytes unknown = ethernet_frame(kC, kA, 42);
  receive(a, protocol::encode_frame_datagram(broadcast));
  receive(a, protocol::encode_frame_datagram(unknown));
  EXPECT_EQ(frames_to(b), (std::vector<Bytes>{broadcast, unknown}));
  EXPECT_TRUE(sent_[silent].empty());

  // Frames from an unregistered session, or with another source MAC, go nowhere.
  receive(silent, protocol::encode_frame_datagram(ethernet_frame(kBroadcast, kC, 60)));
  send_split(silent, ethernet_frame(kBroadcast, kC, 1400), 1);
  receive(b, protocol::encode_frame_datagram(ethernet_frame(kA, kC, 60)));
  receive(b, protocol::encode_frame_datagram(ethernet_frame(kBroadcast, kA, 60)));
  EXPECT_TRUE(frames_to(a).empty());
  EXPECT_EQ(relay_.counters().frames_unregistered, 3u);
  EXPECT_EQ(relay_.counters().frames_spoofed, 2u);

  // B's session ends: frames for B are flooded again, and its MAC leaves the table.
  relay_.close_session(b, kStart);
  EXPECT_EQ(relay_.bound_macs(), 1u);
  const SessionId c = registered(kC, "192.0.2.3");
  receive(a, protocol::encode_frame_datagram(to_b));
  EXPECT_EQ(frames_to(c), std::vector<Bytes>{to_b});
  EXPECT_EQ(relay_.counters().frames_received, 5u);
}

TEST_F(RelayTest, AMacHeldByAnotherSessionIsDecidedByProbingItsHolder) {
  const SessionId holder = registered(kA, "192.0.2.1");
  const SessionId other = registered(kB, "192.0.2.2");
  const Bytes to_a = ethernet_frame(kA, kB, 60);

  struct Case {
    const char* name;
    bool holder_answers;
  };
  for (const Case& c : {Case{"a live holder keeps its MAC", true},
                        Case{"a silent holder loses it to the newcomer", false}}) {
    SCOPED_TRACE(c.name);
    probes_.clear();
    const SessionId newcomer = open("198.51.100.9");
    receive(newcomer, protocol::encode_register(kA));
    receive(newcomer, protocol::encode_register(kA));  // repeated while the probe runs
    ASSERT_EQ(probes_, (std::vector<std::pair<SessionId, SessionId>>{{holder, newcomer}}));
    EXPECT_TRUE(sent_[newcomer].empty());

    // Until decided, the newcomer's frames are not the MAC's.
    receive(newcomer, protocol::encode_frame_datagram(ethernet_frame(kB, kA, 60)));
    EXPECT_TRUE(frames_to(other).empty());

    if (!c.holder_answers) relay_.close_session(holder, kStart);  // the server ends it
    relay_.takeover_settled(newcomer);
    receive(other, protocol::encode_frame_datagram(to_a));
    ASSERT_EQ(sent_[newcomer].size(), c.holder_answers ? 1u : 2u);
    if (c.holder_answers) {
      EXPECT_TRUE(is_refusal(sent_[newcomer][0]));
      EXPECT_EQ(frames_to(holder), std::vector<Bytes>{to_a});  // the victim keeps its traffic
      // Its repeats are refused at once; only after five probe timeouts is the holder asked again.
      receive(newcomer, protocol::encode_register(kA), kStart + 4s);
      EXPECT_EQ(probes_.size(), 1u);
      EXPECT_EQ(sent_[newcomer].size(), 2u);
      receive(newcomer, protocol::encode_register(kA), kStart + 5s);
      EXPECT_EQ(probes_.size(), 2u);
      relay_.close_session(newcomer, kStart);
    } else {
      EXPECT_EQ(sent_[newcomer][0], assigned("10,0,2,252")[0]);  // its lease comes back too
      EXPECT_EQ(frames_to(newcomer), std::vector<Bytes>{to_a});
    }
  }
  EXPECT_EQ(relay_.counters().hijacks_refused, 1u);
  EXPECT_EQ(relay_.counters().takeovers, 1u);
}

TEST_F(RelayTest, ASessionKeepsItsMacAndASourceItsShareOfThePool) {
  const SessionId first = registered(kA, "192.0.2.1");
  receive(first, protocol::encode_register(kC));
  ASSERT_EQ(sent_[first].size(), 1u);
  EXPECT_TRUE(is_refusal(sent_[first][0]));
  EXPECT_EQ(relay_.counters().mac_change_refused, 1u);

  // The limit is two registered sessions per source; a third is refused, even with a
  // free MAC, while another source still gets an address.
  registered(kB, "192.0.2.1");
  const SessionId third = open("192.0.2.1");
  receive(third, protocol::encode_register(kC));
  ASSERT_EQ(sent_[third].size(), 1u);
  EXPECT_TRUE(is_refusal(sent_[third][0]));
  EXPECT_EQ(relay_.counters().source_limit_refused, 1u);

  // A source at its limit may still take over its own lost session.
  receive(third, protocol::encode_register(kA));
  EXPECT_EQ(probes_.size(), 1u);
  relay_.close_session(first, kStart);
  relay_.takeover_settled(third);
  EXPECT_EQ(sent_[third].back(), assigned("10,0,2,252")[0]);
}

TEST_F(RelayTest, FloodedFramesAreHeldToTheRateUnicastIsNot) {
  const SessionId a = registered(kA, "192.0.2.1");
  const SessionId b = registered(kB, "192.0.2.2");
  const Bytes broadcast = ethernet_frame(kBroadcast, kA, 60);
  const Bytes to_b = ethernet_frame(kB, kA, 60);
  for (int i = 0; i < 25; ++i) {
    receive(a, protocol::encode_frame_datagram(broadcast));
    receive(a, protocol::encode_frame_datagram(to_b));
  }
  EXPECT_EQ(frames_to(b).size(), 10u + 25u);  // a second's worth of floods, every unicast
  EXPECT_EQ(relay_.counters().floods_limited, 15u);

  // Half a second later half the rate is back.
  for (int i = 0; i < 10; ++i)
    receive(a, protocol::encode_frame_datagram(broadcast), kStart + 500ms);
  EXPECT_EQ(frames_to(b).size(), 5u);
}

TEST_F(RelayTest, DropsAndCountsWhatIsNotAFrameOrAKnownMessage) {
  const SessionId a = registered(kA);
  const std::vector<Bytes> malformed = {
      {},                  // empty
      {0x02, 0x00, 0x01},  // chunk without its header
      {0x00, 0xff},        // control text not UTF-8
      control(R"({"type":"Register","mac":[1,2]})"),
      control(R"({"type":"Register","mac":[255,255,255,255,255,255]})"),  // a group address
      control(R"({"type":"Hello"})"),
      protocol::encode_frame_datagram(patterned(13)),  // shorter than a header
  };
  for (const auto& datagram : malformed) receive(a, datagram);
  receive(a, Bytes{0x05, 0x01});
  receive(a, protocol::encode_heartbeat());
  EXPECT_EQ(relay_.counters().malformed_dropped, malformed.size());
  EXPECT_EQ(relay_.counters().unknown_kinds, 1u);
  EXPECT_TRUE(sent_[a].empty());
}

TEST_F(RelayTest, ChunksHeldForReassemblyStayWithinTheMemoryBudget) {
  const SessionId a = registered(kA, "192.0.2.1");
  const SessionId b = registered(kB, "192.0.2.2");
  // Chunks of frames that never complete: 900 KB against a budget of 256 KiB.
  const Bytes piece = patterned(900);
  for (std::uint16_t id = 0; id < 10; ++id) {
    for (std::uint8_t index = 0; index < 100; ++index) {
      receive(a, protocol::encode_chunk_datagram(id, index, 255, piece));
    }
  }
  EXPECT_LE(budget_->used(), budget_->limit());
  EXPECT_GT(relay_.counters().reassembly_refused, 600u);

  // Whatever a session held is given back when it ends; frames then pass again.
  relay_.close_session(a, kStart);
  EXPECT_LT(budget_->used(), 1000u);
  const SessionId again = registered(kA, "192.0.2.1");
  const Bytes frame = ethernet_frame(kA, kB, 1400);
  send_split(b, frame, 1);
  EXPECT_EQ(frames_to(again), std::vector<Bytes>{frame});
}

TEST_F(RelayTest, CountsFramesTooLargeToSplitAndSendsTheTransportRefused) {
  const SessionId a = registered(kA, "192.0.2.1");
  const SessionId b = registered(kB, "192.0.2.2");
  const SessionId c = registered(kC, "192.0.2.3");
  // 255 chunks of 901 bytes join to a frame no chunk count can number again.
  const Bytes huge = ethernet_frame(kBroadcast, kA, 255 * 901);
  for (std::size_t index = 0; index < 255; ++index) {
    const auto piece = std::span(huge).subspan(index * 901, 901);
    receive(a, protocol::encode_chunk_datagram(1, static_cast<std::uint8_t>(index), 255, piece));
  }
  EXPECT_EQ(relay_.counters().frames_too_large, 1u);
  EXPECT_TRUE(sent_[b].empty());

  refusing_ = b;
  const Bytes split = ethernet_frame(kBroadcast, kA, 2000);
  send_split(a, split, 2);
  EXPECT_EQ(relay_.counters().sends_refused, 1u);  // the rest of that frame is not tried
  EXPECT_EQ(frames_to(c), std::vector<Bytes>{split});
  EXPECT_EQ(relay_.counters().frames_forwarded, 1u);
}

TEST_F(RelayTest, TheUplinkIsOnePortForManyMachinesAndGetsEveryFloodedFrame) {
  const std::vector<SessionId> ids{registered(kA, "192.0.2.1"), registered(kB, "192.0.2.2"),
                                   registered(kC, "192.0.2.3")};
  std::vector<Bytes> uplink;
  bool refusing = false;
  relay_.attach_uplink([&](std::span<const std::uint8_t> frame) -> webtransport::Result<void> {
    if (refusing) return webtransport::Error{"No buffer space available"};
    uplink.emplace_back(frame.begin(), frame.end());
    return {};
  });
  const MacAddress kHost{0x02, 0, 0, 0, 0, 1};
  const MacAddress kRouter{0x02, 0, 0, 0, 0, 2};

  const Bytes to_host = ethernet_frame(kHost, kA, 60);
  receive(ids[0], protocol::encode_frame_datagram(to_host));
  EXPECT_EQ(uplink, std::vector<Bytes>{to_host});
  EXPECT_EQ(frames_to(ids[1]), std::vector<Bytes>{to_host});

  // Two machines behind the uplink; a long frame from there is cut for its session.
  const Bytes from_host = ethernet_frame(kA, kHost, 1514);
  relay_.handle_uplink_frame(from_host);
  relay_.handle_uplink_frame(ethernet_frame(kBroadcast, kRouter, 60));
  EXPECT_EQ(frames_to(ids[0]),
            (std::vector<Bytes>{from_host, ethernet_frame(kBroadcast, kRouter, 60)}));
  EXPECT_EQ(frames_to(ids[1]), (std::vector<Bytes>{ethernet_frame(kBroadcast, kRouter, 60)}));
  EXPECT_EQ(frames_to(ids[2]),
            (std::vector<Bytes>{to_host, ethernet_frame(kBroadcast, kRouter, 60)}));
  uplink.clear();

  // Learned behind the uplink: frames for either machine go there and nowhere else, whole
  // when they came in chunks.
  const Bytes to_router = ethernet_frame(kRouter, kB, 1400);
  send_split(ids[1], to_router, 3);
  receive(ids[2], protocol::encode_frame_datagram(ethernet_frame(kHost, kC, 60)));
  EXPECT_EQ(uplink, (std::vector<Bytes>{to_router, ethernet_frame(kHost, kC, 60)}));
  for (const auto id : ids) EXPECT_EQ(frames_to(id), std::vector<Bytes>{}) << id;

  // No session may claim a MAC behind the uplink.
  const SessionId claimant = open("192.0.2.9");
  receive(claimant, protocol::encode_register(kRouter));
  ASSERT_EQ(sent_[claimant].size(), 1u);
  EXPECT_TRUE(is_refusal(sent_[claimant][0]));
  EXPECT_TRUE(probes_.empty());

  // The uplink never hears its own frames, and a device that refuses a frame is counted.
  uplink.clear();
  relay_.handle_uplink_frame(ethernet_frame(kRouter, kHost, 60));
  relay_.handle_uplink_frame(patterned(13));
  EXPECT_TRUE(uplink.empty());
  refusing = true;
  receive(ids[0], protocol::encode_frame_datagram(to_host));
  EXPECT_EQ(relay_.counters().uplink_frames_in, 3u);
  EXPECT_EQ(relay_.counters().uplink_frames_out, 3u);
  EXPECT_EQ(relay_.counters().uplink_dropped, 1u);
  EXPECT_EQ(relay_.counters().malformed_dropped, 1u);
}

}  // namespace
}  // namespace orvane::relay
