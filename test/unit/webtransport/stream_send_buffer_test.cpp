/*
 * Checks the queue of a stream's outgoing bytes, which holds them in chunks until they are
 * acknowledged and lends them out as vectors. append_bytes() fills it with bytes computed from
 * their stream offsets and vectors_to_cover() computes them again, so a misplaced byte shows as a
 * mismatch. One test bounds how many vectors a span needs under many write patterns; the other
 * checks that lent addresses hold and when chunks are freed.
 */
#include "webtransport/quic/stream_send_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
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
  // end() does not move until the append() below, so throughout the loop it is the stream offset
  // of data[0].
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
    // The last vector may reach past the span; only bytes inside the span are checked.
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
  // Zero stands for an acknowledgement in the lists below, so no case can hold a write of length
  // zero.
  constexpr std::size_t kAcknowledgeAll = 0;
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;  // lengths, or kAcknowledgeAll
  };
  // Rows with empty writes are filled by index below, so their order must match those indices.
  std::vector<Case> cases = {
      {"a tail probe on every burst", std::vector<std::size_t>(4000, 3)},
      {"settings, then probes", {}},
      {"short writes closed by long ones", {}},
      {"writes just either side of half a chunk", {}},
      {"writes longer than a chunk among short ones", {}},
      {"random lengths", {}},
      {"acknowledged now and then", {}},
  };
  cases[1].writes = {27};
  cases[1].writes.insert(cases[1].writes.end(), 2000, 2);
  for (int i = 0; i < 200; ++i) cases[2].writes.insert(cases[2].writes.end(), {1, 2049});
  for (int i = 0; i < 200; ++i) cases[3].writes.insert(cases[3].writes.end(), {2047, 2049, 1});
  for (int i = 0; i < 50; ++i) cases[4].writes.insert(cases[4].writes.end(), {5, 9000, 3, 3});
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) cases[5].writes.push_back(1 + random() % 5000);
  for (int i = 0; i < 300; ++i) {
    const std::size_t lengths[] = {kAcknowledgeAll, 3, 27, 2049, 9000};
    cases[6].writes.push_back(lengths[random() % 5]);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSendBuffer buffer;
    std::size_t most = 0;
    std::uint64_t acknowledged = 0;
    // A few thousand spans a case, or it takes seconds under the sanitizers.
    const std::uint64_t step = std::max<std::uint64_t>(
        7, std::accumulate(c.writes.begin(), c.writes.end(), std::uint64_t{0}) / 3000);
    const auto check_spans = [&] {
      // For the step, 4000 writes of 3 bytes make 12000, and 12000 / 3000 is 4, so the floor of 7
      // applies; 200 pairs of 1 and 2049 make 410000 and a step of 136.
      for (std::uint64_t from = acknowledged; from < buffer.end(); from += step) {
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(StreamSendBuffer::kSpanBound, buffer.end() - from));
        most = std::max(most, vectors_to_cover(buffer, from, length));
      }
    };
    for (const std::size_t length : c.writes) {
      if (length != kAcknowledgeAll) {
        append_bytes(buffer, length);
        continue;
      }
      // Spans are checked before the release, which may free the chunks they lie in.
      check_spans();
      acknowledged = buffer.end();
      buffer.release_below(acknowledged);
    }
    check_spans();
    EXPECT_LE(most, 3u);
  }
}

TEST(StreamSendBuffer, BytesHandedOutStayWhereTheyAreUntilAcknowledged) {
  StreamSendBuffer buffer;
  append_bytes(buffer, 3);  // a chunk of its own: the buffer held nothing
  append_bytes(buffer, 3);  // the first of a shared chunk
  std::array<ngtcp2_vec, 16> handed_out{};
  ASSERT_EQ(buffer.gather(3, handed_out), 1u);
  for (int i = 0; i < 3000; ++i) append_bytes(buffer, 3);
  std::array<ngtcp2_vec, 16> later{};
  buffer.gather(3, later);
  // The first gather's pointers stay in use until their bytes are acknowledged, so 3000 later
  // writes must not move the chunk.
  EXPECT_EQ(later[0].base, handed_out[0].base);
  EXPECT_EQ(vectors_to_cover(buffer, 0, static_cast<std::size_t>(buffer.end())),
            buffer.chunk_count());

  // Chunks: [0, 3), [3, 3 + kChunkRoom - 1) as 3-byte writes leave it, then more.
  const std::uint64_t second_end = 3 + StreamSendBuffer::kChunkRoom - 1;
  const std::size_t chunks = buffer.chunk_count();
  ASSERT_GE(chunks, 3u);
  // A chunk goes only when its last byte is below the given offset: 2 leaves byte 2 of [0, 3)
  // outstanding, while 3 frees that chunk. The same edge is then tried on the second chunk.
  buffer.release_below(2);
  EXPECT_EQ(buffer.chunk_count(), chunks);
  buffer.release_below(3);
  EXPECT_EQ(buffer.chunk_count(), chunks - 1);
  buffer.release_below(second_end - 1);
  EXPECT_EQ(buffer.chunk_count(), chunks - 1);
  buffer.release_below(second_end);
  EXPECT_EQ(buffer.chunk_count(), chunks - 2);
  EXPECT_EQ(vectors_to_cover(buffer, second_end, 100), 1u);
  buffer.release_below(buffer.end());
  EXPECT_EQ(buffer.chunk_count(), 0u);
  append_bytes(buffer, 4);  // a stream goes on after all it had was acknowledged
  EXPECT_EQ(vectors_to_cover(buffer, buffer.end() - 4, 4), 1u);
}

}  // namespace
}  // namespace orvane::webtransport::quic
