#include "webtransport/quic/stream_send_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace orvane::webtransport::quic {
namespace {

// Byte i of the stream is i mod 251, so a misplaced byte shows.
std::uint8_t stream_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset % 251);
}

void append_bytes(StreamSendBuffer& buffer, std::size_t length) {
  Bytes data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = stream_byte(buffer.end() + i);
  buffer.append(data);
}

// The number of vectors that cover `length` bytes from `from`, checking their bytes; 17 when
// sixteen do not.
std::size_t vectors_to_cover(const StreamSendBuffer& buffer, std::uint64_t from,
                             std::size_t length) {
  std::array<ngtcp2_vec, 16> vecs{};
  const std::size_t count = buffer.gather(from, vecs);
  std::uint64_t offset = from;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < vecs[i].len && offset < from + length; ++j, ++offset) {
      if (vecs[i].base[j] != stream_byte(offset)) {
        ADD_FAILURE() << "byte " << offset << " is wrong";
        return vecs.size() + 1;
      }
    }
    if (offset == from + length) return i + 1;
  }
  return vecs.size() + 1;
}

TEST(StreamSendBuffer, AnyFrameOfTheStreamSpansAtMostThreeVectors) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
  };
  std::vector<Case> cases = {
      {"a tail probe on every burst", std::vector<std::size_t>(4000, 3)},
      {"settings, then probes", {}},
      {"short writes closed by long ones", {}},
      {"writes just either side of half a chunk", {}},
      {"writes longer than a chunk among short ones", {}},
      {"random lengths", {}},
  };
  cases[1].writes = {27};
  cases[1].writes.insert(cases[1].writes.end(), 2000, 2);
  for (int i = 0; i < 200; ++i) cases[2].writes.insert(cases[2].writes.end(), {1, 2049});
  for (int i = 0; i < 200; ++i) cases[3].writes.insert(cases[3].writes.end(), {2047, 2049, 1});
  for (int i = 0; i < 50; ++i) cases[4].writes.insert(cases[4].writes.end(), {5, 9000, 3, 3});
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) cases[5].writes.push_back(1 + random() % 5000);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSendBuffer buffer;
    for (const std::size_t length : c.writes) append_bytes(buffer, length);
    std::size_t most = 0;
    const std::uint64_t step = std::max<std::uint64_t>(7, buffer.end() / 3000);
    for (std::uint64_t from = 0; from < buffer.end(); from += step) {
      const std::size_t length = static_cast<std::size_t>(
          std::min<std::uint64_t>(StreamSendBuffer::kSpanBound, buffer.end() - from));
      most = std::max(most, vectors_to_cover(buffer, from, length));
    }
    EXPECT_LE(most, 3u);
  }
}

TEST(StreamSendBuffer, BytesHandedOutStayWhereTheyAreUntilAcknowledged) {
  StreamSendBuffer buffer;
  append_bytes(buffer, 10);
  std::array<ngtcp2_vec, 16> first{};
  ASSERT_EQ(buffer.gather(0, first), 1u);
  for (int i = 0; i < 3000; ++i) append_bytes(buffer, 3);  // fills the chunk and more
  std::array<ngtcp2_vec, 16> again{};
  buffer.gather(0, again);
  EXPECT_EQ(again[0].base, first[0].base);
  EXPECT_EQ(vectors_to_cover(buffer, 0, static_cast<std::size_t>(buffer.end())),
            buffer.chunk_count());

  const std::size_t chunks = buffer.chunk_count();
  ASSERT_GE(chunks, 3u);
  buffer.release_below(StreamSendBuffer::kChunkRoom - 1);  // short of the first chunk's end
  EXPECT_EQ(buffer.chunk_count(), chunks);
  buffer.release_below(StreamSendBuffer::kChunkRoom + 5);
  EXPECT_EQ(buffer.chunk_count(), chunks - 1);
  EXPECT_EQ(vectors_to_cover(buffer, StreamSendBuffer::kChunkRoom + 5, 100), 1u);
  buffer.release_below(buffer.end());
  EXPECT_EQ(buffer.chunk_count(), 0u);
  append_bytes(buffer, 4);  // a stream goes on after all it had was acknowledged
  EXPECT_EQ(vectors_to_cover(buffer, buffer.end() - 4, 4), 1u);
}

}  // namespace
}  // namespace orvane::webtransport::quic
