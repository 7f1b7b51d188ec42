#include "relay/relay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "protocol/decode.h"
#include "protocol/encode.h"
#include "protocol/test_bytes.h"

namespace orvane::relay {
namespace {

using protocol::Bytes;
using protocol::MacAddress;
using protocol::testing::bytes_of;
using protocol::testing::patterned;

const MacAddress kA{0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kB{0x52, 0x54, 0, 0, 0, 0xb};
const MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bytes ethernet_frame(const MacAddress& to, const MacAddress& from, std::size_t length) {
  Bytes frame = patterned(length, static_cast<std::uint8_t>(length));
  std::copy(to.begin(), to.end(), frame.begin());
  std::copy(from.begin(), from.end(), frame.begin() + 6);
  return frame;
}

// A relay of three sessions whose sends are captured per receiver.
class RelayTest : public testing::Test {
 protected:
  RelayTest()
      : log_("relay-test"),
        relay_(
            AddressPool(
                make_pool_range({10, 0, 2, 0}, 24, protocol::Ipv4Address{10, 0, 2, 253}).value()),
            [this](SessionId to,
                   std::span<const std::uint8_t> payload) -> webtransport::Result<void> {
              if (to == refusing_) return webtransport::Error{"datagram payload too large"};
              sent_[to].emplace_back(payload.begin(), payload.end());
              return {};
            },
            log_) {
    for (int i = 0; i < 3; ++i) ids_.push_back(relay_.open_session("peer", {}));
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
    for (const auto& chunk : protocol::split_frame(frame, id)) relay_.handle_datagram(from, chunk);
  }

  spdlog::logger log_;
  std::map<SessionId, std::vector<Bytes>> sent_;
  SessionId refusing_ = 0;
  Relay relay_;
  std::vector<SessionId> ids_;
};

TEST_F(RelayTest, AnswersRegisterWithTheSameAddressAndRefusesWhenThePoolIsHeld) {
  const auto assigned = [](const char* ip) {
    return std::vector<Bytes>{
        bytes_of(std::string("\x00", 1) + R"({"type":"Assigned","ip":[)" + ip + "]}")};
  };
  relay_.handle_datagram(ids_[0], protocol::encode_register(kA));
  EXPECT_EQ(sent_[ids_[0]], assigned("10,0,2,253"));
  relay_.handle_datagram(ids_[0], protocol::encode_register(kA));
  relay_.handle_datagram(ids_[1], protocol::encode_register(kB));
  EXPECT_EQ(sent_[ids_[0]].size(), 2u);
  EXPECT_EQ(sent_[ids_[1]], assigned("10,0,2,254"));

  // Two addresses, both held: the third MAC gets no answer at all.
  relay_.handle_datagram(ids_[2], protocol::encode_register({0x52, 0x54, 0, 0, 0, 0xc}));
  EXPECT_TRUE(sent_[ids_[2]].empty());
  EXPECT_EQ(relay_.counters().assignments_refused, 1u);

  const auto summary = relay_.close_session(ids_[0], {});
  EXPECT_EQ(summary.mac, kA);
  EXPECT_EQ(summary.address, (protocol::Ipv4Address{10, 0, 2, 253}));
  relay_.handle_datagram(ids_[2], protocol::encode_register({0x52, 0x54, 0, 0, 0, 0xc}));
  EXPECT_EQ(sent_[ids_[2]], assigned("10,0,2,253"));
}

TEST_F(RelayTest, FloodsUntilTheDestinationIsLearnedThenSendsOnlyThere) {
  const Bytes to_b = ethernet_frame(kB, kA, 60);
  relay_.handle_datagram(ids_[0], protocol::encode_frame_datagram(to_b));
  EXPECT_EQ(frames_to(ids_[0]), std::vector<Bytes>{});
  EXPECT_EQ(frames_to(ids_[1]), std::vector<Bytes>{to_b});
  EXPECT_EQ(frames_to(ids_[2]), std::vector<Bytes>{to_b});

  const Bytes reply = ethernet_frame(kA, kB, 1400);  // split by B, split again for A
  send_split(ids_[1], reply, 7);
  EXPECT_EQ(frames_to(ids_[0]), std::vector<Bytes>{reply});
  EXPECT_EQ(frames_to(ids_[2]), std::vector<Bytes>{});

  const Bytes broadcast = ethernet_frame(kBroadcast, kA, 42);
  relay_.handle_datagram(ids_[0], protocol::encode_frame_datagram(broadcast));
  EXPECT_EQ(frames_to(ids_[1]), std::vector<Bytes>{broadcast});
  EXPECT_EQ(frames_to(ids_[2]), std::vector<Bytes>{broadcast});

  // B's session ends: frames for B are flooded again.
  relay_.close_session(ids_[1], {});
  relay_.handle_datagram(ids_[0], protocol::encode_frame_datagram(to_b));
  EXPECT_EQ(frames_to(ids_[2]), std::vector<Bytes>{to_b});

  EXPECT_EQ(relay_.counters().frames_received, 4u);
  EXPECT_EQ(relay_.counters().frames_forwarded, 6u);
}

TEST_F(RelayTest, DropsAndCountsWhatIsNotAFrameOrAKnownMessage) {
  const std::vector<Bytes> malformed = {
      {},                  // empty
      {0x02, 0x00, 0x01},  // chunk without its header
      {0x00, 0xff},        // control text not UTF-8
      bytes_of(std::string("\x00", 1) + R"({"type":"Register","mac":[1,2]})"),
      bytes_of(std::string("\x00", 1) + R"({"type":"Hello"})"),
      protocol::encode_frame_datagram(patterned(13)),  // shorter than a header
  };
  for (const auto& datagram : malformed) relay_.handle_datagram(ids_[0], datagram);
  relay_.handle_datagram(ids_[0], Bytes{0x05, 0x01});
  relay_.handle_datagram(ids_[0], protocol::encode_heartbeat());
  EXPECT_EQ(relay_.counters().malformed_dropped, malformed.size());
  EXPECT_EQ(relay_.counters().unknown_kinds, 1u);
  for (const auto id : ids_) EXPECT_TRUE(sent_[id].empty());
}

TEST_F(RelayTest, CountsFramesTooLargeToSplitAndSendsTheTransportRefused) {
  // 255 chunks of 901 bytes join to a frame no chunk count can number again.
  const Bytes huge = ethernet_frame(kBroadcast, kA, 255 * 901);
  for (std::size_t index = 0; index < 255; ++index) {
    const auto piece = std::span(huge).subspan(index * 901, 901);
    relay_.handle_datagram(
        ids_[0], protocol::encode_chunk_datagram(1, static_cast<std::uint8_t>(index), 255, piece));
  }
  EXPECT_EQ(relay_.counters().frames_too_large, 1u);
  EXPECT_TRUE(sent_[ids_[1]].empty());

  refusing_ = ids_[1];
  const Bytes split = ethernet_frame(kBroadcast, kA, 2000);
  send_split(ids_[0], split, 2);
  EXPECT_EQ(relay_.counters().sends_refused, 1u);  // the rest of that frame is not tried
  EXPECT_EQ(frames_to(ids_[2]), std::vector<Bytes>{split});
  EXPECT_EQ(relay_.counters().frames_forwarded, 1u);
}

TEST_F(RelayTest, TheUplinkIsOnePortForManyMachinesAndGetsEveryFloodedFrame) {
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
  relay_.handle_datagram(ids_[0], protocol::encode_frame_datagram(to_host));
  EXPECT_EQ(uplink, std::vector<Bytes>{to_host});
  EXPECT_EQ(frames_to(ids_[1]), std::vector<Bytes>{to_host});

  // Two machines behind the uplink; a long frame from there is cut for its session.
  const Bytes from_host = ethernet_frame(kA, kHost, 1514);
  relay_.handle_uplink_frame(from_host);
  relay_.handle_uplink_frame(ethernet_frame(kBroadcast, kRouter, 60));
  EXPECT_EQ(frames_to(ids_[0]),
            (std::vector<Bytes>{from_host, ethernet_frame(kBroadcast, kRouter, 60)}));
  EXPECT_EQ(frames_to(ids_[1]), (std::vector<Bytes>{ethernet_frame(kBroadcast, kRouter, 60)}));
  EXPECT_EQ(frames_to(ids_[2]),
            (std::vector<Bytes>{to_host, ethernet_frame(kBroadcast, kRouter, 60)}));
  uplink.clear();

  // Learned behind the uplink: frames for either machine go there and nowhere else, whole
  // when they came in chunks.
  const Bytes to_router = ethernet_frame(kRouter, kB, 1400);
  send_split(ids_[1], to_router, 3);
  relay_.handle_datagram(ids_[2], protocol::encode_frame_datagram(ethernet_frame(kHost, kB, 60)));
  EXPECT_EQ(uplink, (std::vector<Bytes>{to_router, ethernet_frame(kHost, kB, 60)}));
  for (const auto id : ids_) EXPECT_EQ(frames_to(id), std::vector<Bytes>{}) << id;

  // The uplink never hears its own frames, and a device that refuses a frame is counted.
  uplink.clear();
  relay_.handle_uplink_frame(ethernet_frame(kRouter, kHost, 60));
  relay_.handle_uplink_frame(patterned(13));
  EXPECT_TRUE(uplink.empty());
  refusing = true;
  relay_.handle_datagram(ids_[0], protocol::encode_frame_datagram(to_host));
  EXPECT_EQ(relay_.counters().uplink_frames_in, 3u);
  EXPECT_EQ(relay_.counters().uplink_frames_out, 3u);
  EXPECT_EQ(relay_.counters().uplink_dropped, 1u);
  EXPECT_EQ(relay_.counters().malformed_dropped, 1u);
}

}  // namespace
}  // namespace orvane::relay
