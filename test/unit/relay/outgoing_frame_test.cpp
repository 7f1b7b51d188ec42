/*
 * Tests that a frame prepared once for sending arrives intact, either as one whole datagram or as
 * chunks. A small receiving side decodes the datagrams and joins chunks through a real
 * ReassemblyTable, so the splitting is checked against the code that undoes it. Frame ids come
 * from a counter that belongs to the receiver and is passed in with each request for datagrams.
 */
#include "relay/outgoing_frame.h"

#include <gtest/gtest.h>

#include <variant>

#include "protocol/decode.h"
#include "protocol/reassembly_table.h"
#include "protocol/test_bytes.h"

namespace orvane::relay {
namespace {

using protocol::Bytes;
using protocol::testing::patterned;

// What a client does with the datagrams it receives: whole frames as they are, chunks
// through its reassembly table. Also checks every datagram fits the client's limits.
std::vector<Bytes> receive(protocol::ReassemblyTable& table, const std::vector<Bytes>& datagrams) {
  std::vector<Bytes> frames;
  for (const auto& datagram : datagrams) {
    // The longest frame sent whole has 950 bytes, and the kind byte in front of it makes 951.
    EXPECT_LE(datagram.size(), 951u);
    const auto decoded = protocol::decode_datagram(datagram);
    if (const auto* whole = std::get_if<protocol::FrameDatagram>(&decoded)) {
      frames.emplace_back(whole->frame.begin(), whole->frame.end());
    } else if (const auto* chunk = std::get_if<protocol::ChunkDatagram>(&decoded)) {
      if (auto joined = table.offer(chunk->frame_id, chunk->index, chunk->count, chunk->data)) {
        frames.push_back(std::move(joined->bytes));
      }
    } else {
      ADD_FAILURE() << "neither a frame nor a chunk";
    }
  }
  return frames;
}

std::uint16_t frame_id_of(const Bytes& chunk) {
  // The id is stored high byte first after the kind byte, so bytes 0x01 0x02 give 258.
  return static_cast<std::uint16_t>(chunk[1] << 8 | chunk[2]);
}

TEST(OutgoingFrame, ReachesTheClientWholeWhateverItsLength) {
  struct Case {
    std::size_t length;
    std::size_t datagrams;
  };
  // The lengths sit on the edges: 950 still travels whole, 951 does not, 1800 fills two chunks of
  // 900 exactly, and 229500 is 255 times 900. An empty frame still takes one datagram.
  for (const Case c : {Case{0, 1}, Case{950, 1}, Case{951, 2}, Case{1800, 2}, Case{229'500, 255}}) {
    const Bytes frame = patterned(c.length, static_cast<std::uint8_t>(c.length));
    auto outgoing = OutgoingFrame::make(frame);
    ASSERT_TRUE(outgoing) << c.length;
    FrameIdCounter ids;
    const auto& datagrams = outgoing->datagrams_for(ids);
    EXPECT_EQ(datagrams.size(), c.datagrams) << c.length;
    EXPECT_EQ(outgoing->is_split(), c.length > 950) << c.length;
    protocol::ReassemblyTable table;
    const auto frames = receive(table, datagrams);
    ASSERT_EQ(frames.size(), 1u) << c.length;
    EXPECT_EQ(frames[0], frame) << c.length;
  }
}

TEST(OutgoingFrame, RefusesFramesNeedingMoreThan255Chunks) {
  // One byte more than 255 chunks of 900 can carry, so a 256th would be needed.
  EXPECT_FALSE(OutgoingFrame::make(patterned(229'501)));
}

TEST(OutgoingFrame, EachReceiverCountsItsOwnIdsOnSplitFramesOnly) {
  FrameIdCounter first;
  FrameIdCounter second;
  auto big = OutgoingFrame::make(patterned(2000));
  auto small = OutgoingFrame::make(patterned(100));
  ASSERT_TRUE(big && small);

  const auto ids_of = [](const std::vector<Bytes>& chunks) {
    std::vector<std::uint16_t> ids;
    for (const auto& chunk : chunks) ids.push_back(frame_id_of(chunk));
    return ids;
  };
  // 2000 bytes split into 900, 900 and 200, and the three chunks share one id.
  EXPECT_EQ(ids_of(big->datagrams_for(first)), (std::vector<std::uint16_t>{0, 0, 0}));
  small->datagrams_for(first);  // whole: takes no id
  EXPECT_EQ(ids_of(big->datagrams_for(first)), (std::vector<std::uint16_t>{1, 1, 1}));
  EXPECT_EQ(ids_of(big->datagrams_for(second)), (std::vector<std::uint16_t>{0, 0, 0}));
  // The second receiver's use of the same frame did not advance the first counter, so it goes on
  // from 1 to 2.
  EXPECT_EQ(ids_of(big->datagrams_for(first)), (std::vector<std::uint16_t>{2, 2, 2}));
}

}  // namespace
}  // namespace orvane::relay
