#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "captured_client.h"
#include "protocol/datagram.h"

namespace orvane::client {
namespace {

using testing::CapturedClient;

// A frame whose bytes differ from their neighbours, so that misplaced data shows.
Bytes frame_of(std::size_t length) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return frame;
}

std::vector<Bytes> drain(worker::WorkerInputs& worker) {
  std::vector<Bytes> datagrams;
  for (Take<Bytes> take = worker.outbound.try_take(); take.state == TakeState::Item;
       take = worker.outbound.try_take()) {
    datagrams.push_back(std::move(*take.item));
  }
  return datagrams;
}

struct ChunkHeader {
  std::uint8_t kind;
  std::uint16_t frame_id;
  std::uint8_t index;
  std::uint8_t count;
};

ChunkHeader header_of(const Bytes& datagram) {
  return {datagram[0], static_cast<std::uint16_t>(datagram[1] << 8 | datagram[2]), datagram[3],
          datagram[4]};
}

TEST(Outbound, FramesUpTo950BytesGoWholeAndLongerOnesInChunksOf900) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunk_sizes;  // empty: one whole-frame datagram
  };
  const Case cases[] = {
      {0, {}}, {1, {}}, {950, {}}, {951, {900, 51}}, {1800, {900, 900}}, {1801, {900, 900, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    CapturedClient captured;
    const Bytes frame = frame_of(c.length);
    ASSERT_TRUE(captured.client.send(frame));
    const std::vector<Bytes> datagrams = drain(*captured.worker);

    if (c.chunk_sizes.empty()) {
      ASSERT_EQ(datagrams.size(), 1u);
      Bytes expected{protocol::kFrameDatagramKind};
      expected.insert(expected.end(), frame.begin(), frame.end());
      EXPECT_EQ(datagrams[0], expected);
      continue;
    }
    ASSERT_EQ(datagrams.size(), c.chunk_sizes.size());
    Bytes joined;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const ChunkHeader header = header_of(datagrams[i]);
      EXPECT_EQ(header.kind, protocol::kChunkDatagramKind);
      EXPECT_EQ(header.frame_id, 0);
      EXPECT_EQ(header.index, i);
      EXPECT_EQ(header.count, c.chunk_sizes.size());
      EXPECT_EQ(datagrams[i].size(), protocol::kChunkHeaderSize + c.chunk_sizes[i]);
      joined.insert(joined.end(), datagrams[i].begin() + protocol::kChunkHeaderSize,
                    datagrams[i].end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(Outbound, OnlySplitFramesTakeAnIdAndIdsWrapAt65536) {
  CapturedClient captured;
  const auto next_id_after = [&](std::size_t length) {
    EXPECT_TRUE(captured.client.send(frame_of(length)));
    const std::vector<Bytes> datagrams = drain(*captured.worker);
    return datagrams.size() == 1 ? -1 : header_of(datagrams.front()).frame_id;
  };
  EXPECT_EQ(next_id_after(951), 0);
  EXPECT_EQ(next_id_after(950), -1);
  EXPECT_EQ(next_id_after(0), -1);
  EXPECT_EQ(next_id_after(5000), 1);
  for (int id = 2; id < 65536; ++id) ASSERT_EQ(next_id_after(951), id);
  EXPECT_EQ(next_id_after(951), 0);
  EXPECT_EQ(next_id_after(951), 1);
}

TEST(Outbound, AFrameNeedingMoreThan255ChunksIsRefusedWithoutUsingAnId) {
  CapturedClient captured;
  ASSERT_TRUE(captured.client.send(frame_of(protocol::kMaxSplittableFrame)));
  const std::vector<Bytes> largest = drain(*captured.worker);
  ASSERT_EQ(largest.size(), 255u);
  EXPECT_EQ(header_of(largest.back()).index, 254);
  EXPECT_EQ(header_of(largest.back()).count, 255);
  EXPECT_EQ(largest.back().size(), protocol::kChunkHeaderSize + 900);

  EXPECT_FALSE(captured.client.send(frame_of(protocol::kMaxSplittableFrame + 1)));
  EXPECT_FALSE(captured.client.send(frame_of(1'000'000)));
  EXPECT_TRUE(drain(*captured.worker).empty());

  ASSERT_TRUE(captured.client.send(frame_of(951)));
  EXPECT_EQ(header_of(drain(*captured.worker).front()).frame_id, 1);
}

TEST(Outbound, SendIsFalseOnceTheWorkerHasReleasedTheQueue) {
  CapturedClient captured;
  captured.worker.reset();
  EXPECT_FALSE(captured.client.send(frame_of(0)));
  EXPECT_FALSE(captured.client.send(frame_of(950)));
  EXPECT_FALSE(captured.client.send(frame_of(1801)));
}

}  // namespace
}  // namespace orvane::client
