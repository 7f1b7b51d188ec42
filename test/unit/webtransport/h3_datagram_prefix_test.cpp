/*
 * Checks that a session's stream id, divided by four and written as a varint, goes in front of a
 * datagram's payload and comes off again. What prefix_datagram builds is compared with fixed bytes
 * and then handed to split_datagram_prefix, so the two are held to the wire format and to each
 * other. Input that names no stream must give an empty result.
 */
#include "webtransport/h3/datagram_prefix.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvane::webtransport {
namespace {

struct PrefixCase {
  std::uint64_t session_stream_id;
  Bytes prefix;
};

TEST(DatagramPrefix, QuarterStreamIdBeforeThePayloadAndBack) {
  // The last two cases sit on either side of a varint size change: 252 / 4 = 63 still fits one
  // byte, 256 / 4 = 64 takes two.
  const PrefixCase cases[] = {
      {0, {0x00}},
      {4, {0x01}},
      {252, {0x3f}},
      {256, {0x40, 0x40}},
  };
  const Bytes payload{0xde, 0xad, 0xbe, 0xef};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session_stream_id);
    Bytes expected = c.prefix;
    expected.insert(expected.end(), payload.begin(), payload.end());
    const Bytes datagram = prefix_datagram(c.session_stream_id, payload);
    EXPECT_EQ(datagram, expected);

    const auto split = split_datagram_prefix(datagram);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, c.session_stream_id);
    EXPECT_EQ(Bytes(split->second.begin(), split->second.end()), payload);
  }
}

TEST(DatagramPrefix, SplitRejectsWhatNamesNoStream) {
  const Bytes empty_datagram;
  const Bytes truncated_prefix{0x40};
  // Reads as 2^62 - 1, a valid varint, but four times that is past the largest QUIC stream id.
  const Bytes beyond_stream_ids{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(split_datagram_prefix(empty_datagram));
  EXPECT_FALSE(split_datagram_prefix(truncated_prefix));
  EXPECT_FALSE(split_datagram_prefix(beyond_stream_ids));

  const Bytes prefix_only{0x00};
  const auto split = split_datagram_prefix(prefix_only);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, 0u);
  EXPECT_TRUE(split->second.empty());
}

}  // namespace
}  // namespace orvane::webtransport
