/*
 * Feeds raw datagrams to an InboundDispatcher and checks the two places where their effect shows:
 * the shared cells and the inbound queue. The first byte of a datagram selects its kind: 0x00 is
 * control text, 0x01 a whole frame, 0x02 a chunk of a frame. Each table case gets a fresh queue,
 * fresh cells and a fresh dispatcher, so the expected values start from an unregistered client
 * with no address. A separate test covers a queue whose receiver has gone.
 */
#include "worker/inbound_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::worker {
namespace {

using client::Bytes;

// Built by size and copy: inserting into a short vector trips a false array-bounds
// warning of g++ 12 at -O2.
Bytes with_header(Bytes header, std::span<const std::uint8_t> body) {
  Bytes payload(header.size() + body.size());
  std::copy(header.begin(), header.end(), payload.begin());
  std::copy(body.begin(), body.end(), payload.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return payload;
}

Bytes control(std::string_view text) {
  return with_header({0x00},
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Chunk header: the kind, the frame id with its high byte first, the index from 0, then the count
// of chunks. Frame id 258 becomes the bytes 1 and 2, so a case that uses it has both id bytes in
// play.
Bytes chunk(std::uint16_t frame_id, std::uint8_t index, std::uint8_t count, const Bytes& data) {
  return with_header({0x02, static_cast<std::uint8_t>(frame_id >> 8),
                      static_cast<std::uint8_t>(frame_id & 0xff), index, count},
                     data);
}

// The state expected after all payloads have been dispatched in order. An address of nullopt means
// that none was ever stored, and an empty frames list means that nothing may reach the queue.
struct DispatchCase {
  const char* name;
  std::vector<Bytes> payloads;
  bool registered;
  std::optional<client::Ipv4Address> address;
  std::vector<Bytes> frames;
};

class InboundDispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(InboundDispatchTest, UpdatesTheCellsAndDeliversFrames) {
  auto [inbound_sender, inbound_receiver] = client::make_queue<Bytes>();
  client::SharedCells cells;
  InboundDispatcher dispatcher(inbound_sender, cells);
  for (const auto& payload : GetParam().payloads) dispatcher.dispatch(payload);

  EXPECT_EQ(cells.registered_flag->load(), GetParam().registered);
  EXPECT_EQ(cells.assigned_address->load(), GetParam().address);
  std::vector<Bytes> delivered;
  // The frames are already queued when dispatch() returns, so the queue can be drained without
  // waiting; the first take without an item ends the loop.
  for (auto take = inbound_receiver.try_take(); take.item; take = inbound_receiver.try_take()) {
    delivered.push_back(std::move(*take.item));
  }
  EXPECT_EQ(delivered, GetParam().frames);
}

const client::Ipv4Address kFirstAddress{10, 0, 2, 15};

// The cases fix how strictly input is read. One space after "type": is enough for an Assigned text
// to be ignored. A lone 0x01 is a valid empty frame and is delivered, while an empty payload is
// dropped. The short chunk has four bytes, one less than its header needs. Chunk 1 of frame 258
// comes before chunk 0, yet the joined frame starts with the bytes of chunk 0.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, InboundDispatchTest,
    testing::Values(DispatchCase{"AssignedWithAddress",
                                 {control(R"({"type":"Assigned","ip":[10,0,2,15]})")},
                                 true,
                                 kFirstAddress,
                                 {}},
                    DispatchCase{"LaterAssignedReplacesTheAddress",
                                 {control(R"({"type":"Assigned","ip":[10,0,2,15]})"),
                                  control(R"({"type":"Assigned","ip":[192,168,1,2]})")},
                                 true,
                                 client::Ipv4Address{192, 168, 1, 2},
                                 {}},
                    DispatchCase{"AssignedWithoutAddressRegistersAndKeepsTheOldAddress",
                                 {control(R"({"type":"Assigned","ip":[10,0,2,15]})"),
                                  control(R"({"type":"Assigned"})")},
                                 true,
                                 kFirstAddress,
                                 {}},
                    DispatchCase{"OtherControlTextChangesNothing",
                                 {control(R"({"type": "Assigned","ip":[10,0,2,15]})")},
                                 false,
                                 std::nullopt,
                                 {}},
                    DispatchCase{"ControlTextThatIsNotUtf8IsIgnored",
                                 {[] {
                                   Bytes payload =
                                       control(R"({"type":"Assigned","ip":[10,0,2,15]})");
                                   // 0xff can't occur in UTF-8. The text before it would register
                                   // the client by itself, so only this byte makes the difference.
                                   payload.push_back(0xff);
                                   return payload;
                                 }()},
                                 false,
                                 std::nullopt,
                                 {}},
                    DispatchCase{"WholeFramesInOrderIncludingAnEmptyOne",
                                 {Bytes{0x01, 1, 2, 3}, Bytes{0x01}},
                                 false,
                                 std::nullopt,
                                 {Bytes{1, 2, 3}, Bytes{}}},
                    DispatchCase{"ChunksOutOfOrderAreJoinedByIndex",
                                 {chunk(258, 1, 2, {4, 5}), chunk(258, 0, 2, {1, 2, 3})},
                                 false,
                                 std::nullopt,
                                 {Bytes{1, 2, 3, 4, 5}}},
                    DispatchCase{"ShortChunkEmptyPayloadAndUnknownKindAreDropped",
                                 {Bytes{0x02, 0, 1, 0}, Bytes{}, Bytes{0x07, 1, 2}},
                                 false,
                                 std::nullopt,
                                 {}}),
    [](const testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// With nobody left to take frames, a frame must be lost quietly, and the control text after it
// must still be handled.
TEST(InboundDispatchWithoutReceiverTest, DropsFramesAndGoesOn) {
  auto [inbound_sender, inbound_receiver] = client::make_queue<Bytes>();
  { auto gone = std::move(inbound_receiver); }
  client::SharedCells cells;
  InboundDispatcher dispatcher(inbound_sender, cells);
  dispatcher.dispatch(Bytes{0x01, 1});
  dispatcher.dispatch(control(R"({"type":"Assigned","ip":[10,0,2,15]})"));
  EXPECT_TRUE(cells.registered_flag->load());
}

}  // namespace
}  // namespace orvane::worker
