/*
 * Checks the bytes that go out: frames sent whole, frames cut into chunks, and the two control
 * messages. Short frames get a single kind byte in front, longer ones a header with kind, frame
 * id, index and count before every piece. The pieces are joined again and compared with the frame,
 * which shows lost, repeated or misplaced bytes.
 */
#include "protocol/encode.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_bytes.h"

namespace orvane::protocol {
namespace {

using testing::bytes_of;
using testing::patterned;

TEST(EncodeFrame, ShortFramesTravelWholeBehindTheKindByte) {
  // Length 0 is included: an empty frame still gives a datagram, made of the kind byte alone.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, kMaxWholeFrame}) {
    const Bytes frame = patterned(length);
    ASSERT_TRUE(fits_one_datagram(length));
    const Bytes datagram = encode_frame_datagram(frame);
    ASSERT_EQ(datagram.size(), length + 1) << length;
    EXPECT_EQ(datagram[0], 0x01);
    EXPECT_EQ(Bytes(datagram.begin() + 1, datagram.end()), frame) << length;
  }
}

struct SplitCase {
  std::size_t length;
  // Sizes of the data alone, without the chunk header.
  std::vector<std::size_t> piece_sizes;
};

// An exact multiple leaves no empty piece behind: 1800 bytes give two pieces, and 1801 give a
// third that holds one byte.
TEST(SplitFrame, CutsIntoNumberedPiecesOf900Bytes) {
  const SplitCase cases[] = {
      {951, {900, 51}},
      {1000, {900, 100}},
      {1800, {900, 900}},
      {1801, {900, 900, 1}},
  };
  // 258 is 0x0102, so its two bytes differ and a swapped byte order would show in the header.
  constexpr std::uint16_t kFrameId = 258;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes frame = patterned(c.length);
    EXPECT_FALSE(fits_one_datagram(c.length));
    EXPECT_EQ(chunk_count_for(c.length), c.piece_sizes.size());

    const std::vector<Bytes> datagrams = split_frame(frame, kFrameId);
    // Stops here on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(datagrams.size(), c.piece_sizes.size());
    Bytes joined;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const Bytes& datagram = datagrams[i];
      ASSERT_EQ(datagram.size(), kChunkHeaderSize + c.piece_sizes[i]);
      const Bytes header(datagram.begin(), datagram.begin() + kChunkHeaderSize);
      EXPECT_EQ(header, (Bytes{0x02, 0x01, 0x02, static_cast<std::uint8_t>(i),
                               static_cast<std::uint8_t>(datagrams.size())}));
      joined.insert(joined.end(), datagram.begin() + kChunkHeaderSize, datagram.end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(SplitFrame, WritesIndexAndCountAsTheirLow8Bits) {
  const std::vector<Bytes> largest = split_frame(patterned(kMaxSplittableFrame), 0);
  ASSERT_EQ(largest.size(), 255u);
  EXPECT_EQ(largest.back()[3], 254);
  EXPECT_EQ(largest.back()[4], 255);

  // 257 chunks: the last one's index 256 and the count 257 both wrap.
  const Bytes frame = patterned(256 * kChunkData + 1);
  // The last index 256 becomes 0 and the count 257 becomes 1, so the last chunk looks like the
  // first of a one-chunk frame. The id 0xabcd is kept in full.
  const std::vector<Bytes> too_long = split_frame(frame, 0xabcd);
  ASSERT_EQ(too_long.size(), 257u);
  EXPECT_EQ(too_long[255][3], 255);
  EXPECT_EQ(too_long.back(), (Bytes{0x02, 0xab, 0xcd, 0, 1, frame.back()}));
  EXPECT_EQ(too_long.front()[4], 1);
}

// The MAC is written as decimal numbers without padding: 0x52 becomes 82 and 0x00 becomes 0.
TEST(EncodeControl, RegisterAndHeartbeatAreExactTexts) {
  Bytes expected_register{0x00};
  const Bytes text = bytes_of(R"({"type":"Register","mac":[82,84,10,27,0,255]})");
  expected_register.insert(expected_register.end(), text.begin(), text.end());
  EXPECT_EQ(encode_register({0x52, 0x54, 0x0a, 0x1b, 0x00, 0xff}), expected_register);

  Bytes expected_heartbeat{0x00};
  const Bytes heartbeat = bytes_of(R"({"type":"Heartbeat"})");
  expected_heartbeat.insert(expected_heartbeat.end(), heartbeat.begin(), heartbeat.end());
  EXPECT_EQ(encode_heartbeat(), expected_heartbeat);
  // One kind byte and 20 characters of text.
  EXPECT_EQ(encode_heartbeat().size(), 21u);
}

}  // namespace
}  // namespace orvane::protocol
