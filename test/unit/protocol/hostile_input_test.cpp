// Arbitrary datagrams from a relay: decoding never misbehaves, and reassembly stays within its
// bounds however the chunks are chosen.

#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "protocol/assigned.h"
#include "protocol/decode.h"
#include "protocol/reassembly_table.h"

namespace orvane::protocol {
namespace {

Bytes random_bytes(std::mt19937& random, std::size_t max_length) {
  Bytes bytes(std::uniform_int_distribution<std::size_t>(0, max_length)(random));
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(HostileInput, RandomDatagramsDecodeAndReassembleWithinBounds) {
  std::mt19937 random(20261222);
  ReassemblyTable table;
  for (int i = 0; i < 200000; ++i) {
    Bytes datagram = random_bytes(random, 1400);
    // Most datagrams look like chunks, so that the table is really exercised.
    if (!datagram.empty() && i % 4 != 0) datagram[0] = 0x02;
    const DecodedDatagram decoded = decode_datagram(datagram);
    if (const auto* control = std::get_if<ControlMessage>(&decoded)) {
      (void)is_assigned_message(control->text);
      (void)parse_assigned_address(control->text);
    } else if (const auto* chunk = std::get_if<ChunkDatagram>(&decoded)) {
      // Few frame ids, so that chunks meet their siblings and collide with stale entries.
      const auto frame_id = static_cast<std::uint16_t>(chunk->frame_id % 512);
      const auto count = static_cast<std::uint8_t>(chunk->count % 8);
      const auto index = static_cast<std::uint8_t>(chunk->index % 9);
      if (const auto frame = table.offer(frame_id, index, count, chunk->data)) {
        EXPECT_LE(frame->bytes.size(), std::size_t{8} * 1400);
      }
    }
    ASSERT_LE(table.pending_frames(), ReassemblyTable::kFrameWindow);
    ASSERT_LE(table.buffered_bytes(), ReassemblyTable::kMaxBufferedBytes);
  }
}

TEST(HostileInput, LargeChunksNeverHoldMoreThanTheByteBound) {
  std::mt19937 random(7);
  ReassemblyTable table;
  const Bytes chunk(60000, 0xab);
  for (std::uint32_t id = 0; id < 2000; ++id) {
    // Frames of 255 chunks that never complete.
    (void)table.offer(static_cast<std::uint16_t>(id), static_cast<std::uint8_t>(random() % 254),
                      255, chunk);
    ASSERT_LE(table.buffered_bytes(), ReassemblyTable::kMaxBufferedBytes);
  }
}

}  // namespace
}  // namespace orvane::protocol
