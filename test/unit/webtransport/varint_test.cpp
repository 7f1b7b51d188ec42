#include "webtransport/h3/varint.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvane::webtransport {
namespace {

struct VarintCase {
  std::uint64_t value;
  Bytes encoding;
};

TEST(Varint, ShortestEncodingAtEachLengthBoundary) {
  const VarintCase cases[] = {
      {0, {0x00}},
      {37, {0x25}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {15293, {0x7b, 0xbd}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {0x2b603742, {0xab, 0x60, 0x37, 0x42}},  // ENABLE_WEBTRANSPORT
      {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {1u << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {0xc671706a, {0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a}},  // WEBTRANSPORT_MAX_SESSIONS
      {151288809941952652, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
      {kMaxVarint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out{0xee};  // appending keeps what is there
    append_varint(out, c.value);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.encoding);
    EXPECT_EQ(varint_size(c.value), c.encoding.size());

    Bytes followed = c.encoding;
    followed.push_back(0x99);
    const auto read = read_varint(followed);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, c.encoding.size());

    for (std::size_t cut = 0; cut < c.encoding.size(); ++cut) {
      EXPECT_FALSE(read_varint(std::span(c.encoding).first(cut))) << "prefix of " << cut;
    }
  }
}

TEST(Varint, ReadsNonMinimalEncodings) {
  const Bytes two_byte_37{0x40, 0x25};
  const auto read = read_varint(two_byte_37);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, 37u);
  EXPECT_EQ(read->length, 2u);
}

}  // namespace
}  // namespace orvane::webtransport
