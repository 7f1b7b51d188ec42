/*
 * Checks QPACK header coding in both directions: a WebTransport CONNECT request survives encoding
 * and decoding, Huffman-coded fields are read, and malformed sections are refused with an error.
 * Hand-written byte sections test the decoder apart from the encoder, since a mistake shared by
 * both would pass a round trip.
 */
#include "webtransport/h3/qpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace orvane::webtransport {
namespace {

bool contains_text(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(Qpack, ConnectRequestRoundTrip) {
  // The comparison covers order as well as content, and HTTP/3 requires pseudo-header fields to
  // come before the regular ones.
  const std::vector<HeaderField> expected{
      {":method", "CONNECT"},         {":protocol", "webtransport"},
      {":scheme", "https"},           {":authority", "[::1]:4433"},
      {":path", "/relay?room=a%20b"}, {"sec-webtransport-http3-draft02", "1"},
  };
  const std::vector<HeaderField> headers =
      webtransport_connect_headers("[::1]:4433", "/relay?room=a%20b");
  EXPECT_EQ(headers, expected);

  const auto section = qpack_encode(headers);
  ASSERT_TRUE(section) << section.error().text();
  // Required insert count 0 and base 0: the section stands without a dynamic table.
  ASSERT_GE(section.value().size(), 2u);
  EXPECT_EQ(section.value()[0], 0x00);
  EXPECT_EQ(section.value()[1], 0x00);
  const auto decoded = qpack_decode(section.value());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded.value(), expected);
}

TEST(Qpack, DecodesHuffmanCodedFields) {
  // ":status" by static name reference (index 24), value "200" Huffman-coded.
  const Bytes status_200{0x00, 0x00, 0x5f, 0x09, 0x82, 0x10, 0x01};
  // The static index does not fit the four-bit prefix of 0x5f, so it continues in the next byte:
  // 15 + 9 = 24.
  const auto status = qpack_decode(status_200);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status.value(), (std::vector<HeaderField>{{":status", "200"}}));

  // nghttp3's encoder Huffman-codes literal names and values where that is shorter.
  const std::vector<HeaderField> response{{":status", "200"},
                                          {"sec-webtransport-http3-draft", "draft02"}};
  const auto section = qpack_encode(response);
  ASSERT_TRUE(section);
  // Without this check the round trip below could pass on plain literals and prove nothing about
  // Huffman decoding.
  ASSERT_FALSE(contains_text(section.value(), "draft02"));
  const auto decoded = qpack_decode(section.value());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded.value(), response);
}

// Insert count 1 is sent as 2, because QPACK adds one to a nonzero count. The out-of-range index
// is 63 + 127 = 190, while the static table ends at 98.
TEST(Qpack, RejectsSectionsThatNeedTheDynamicTableOrAreIncomplete) {
  const struct {
    const char* what;
    Bytes section;
  } cases[] = {
      {"empty", {}},
      {"prefix only half there", {0x00}},
      {"required insert count 1", {0x02, 0x00, 0x80}},
      {"dynamic index with insert count 0", {0x00, 0x00, 0x80}},
      {"truncated Huffman value", {0x00, 0x00, 0x5f, 0x09, 0x82, 0x10}},
      {"static index out of range", {0x00, 0x00, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    const auto decoded = qpack_decode(c.section);
    // Stops at the first section wrongly accepted, since the next line reads an error that exists
    // only on failure.
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_FALSE(decoded.error().text().empty()) << c.what;
  }
}

}  // namespace
}  // namespace orvane::webtransport
