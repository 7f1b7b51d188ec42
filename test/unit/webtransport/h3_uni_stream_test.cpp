/*
 * Checks how a UniStreamReader treats a peer's unidirectional stream. The stream type comes first
 * and decides the rest: a control stream is parsed as frames that must open with SETTINGS, while
 * the other types tested are ignored along with their contents. Most streams are fed one byte at a
 * time, so each varint and frame is also met half-arrived.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "webtransport/h3/frames.h"
#include "webtransport/h3/varint.h"

namespace orvane::webtransport {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes stream_type(std::uint64_t type) {
  Bytes out;
  append_varint(out, type);
  return out;
}

// Each span covers a loop variable that is gone after the iteration, so the reader must copy
// whatever it still needs.
void feed_byte_by_byte(UniStreamReader& reader, const Bytes& bytes) {
  for (const std::uint8_t byte : bytes) reader.feed(std::span(&byte, 1));
}

TEST(H3UniStream, ControlStreamYieldsSettingsAndGoawayFedByteByByte) {
  // What a browser sends: SETTINGS with a GREASE setting, then a GREASE frame.
  const Settings peer{{kSettingQpackMaxTableCapacity, 65536},
                      {kSettingMaxFieldSectionSize, 16384},
                      {kSettingH3Datagram, 1},
                      {kSettingEnableWebTransport, 1},
                      {0x1f * 7 + 0x21, 5}};
  // MAX_PUSH_ID and the unknown frame must pass without effect. The GOAWAY id 8 is written as the
  // two-byte varint 0x40 0x08, so it too arrives in parts.
  const Bytes stream = concat({
      encode_control_stream_start(peer),
      encode_frame(0x1f * 2 + 0x21, Bytes{1, 2, 3}),
      encode_frame(kFrameMaxPushId, Bytes{0x00}),
      encode_frame(kFrameGoaway, Bytes{0x40, 0x08}),
  });
  UniStreamReader reader;
  EXPECT_FALSE(reader.type());
  feed_byte_by_byte(reader, stream);
  EXPECT_FALSE(reader.failed()) << reader.error();
  EXPECT_EQ(reader.type(), kStreamTypeControl);
  EXPECT_TRUE(reader.is_control());
  EXPECT_FALSE(reader.ignored());
  ASSERT_TRUE(reader.settings());
  // The unknown setting, id 0x1f * 7 + 0x21 = 250, must be kept in its place for the lists to be
  // equal.
  EXPECT_EQ(*reader.settings(), peer);
  EXPECT_EQ(reader.goaway_id(), 8u);
}

TEST(H3UniStream, SettingsAvailableBeforeTheStreamGoesOn) {
  UniStreamReader reader;
  const Bytes start = encode_control_stream_start(client_settings());
  // One byte short, the SETTINGS frame is incomplete and nothing of it may show; the last byte
  // alone must release it, with no later frame needed.
  reader.feed(std::span(start).first(start.size() - 1));
  EXPECT_FALSE(reader.settings());
  reader.feed(std::span(start).last(1));
  ASSERT_TRUE(reader.settings());
  EXPECT_EQ(*reader.settings(), client_settings());
}

TEST(H3UniStream, OtherStreamTypesAreIgnoredWhateverFollows) {
  const struct {
    const char* what;
    std::uint64_t type;
  } cases[] = {
      {"QPACK encoder", kStreamTypeQpackEncoder},
      {"QPACK decoder", kStreamTypeQpackDecoder},
      {"WebTransport", kStreamTypeWebTransport},
      {"GREASE", 0x1f * 1000 + 0x21},
      {"push", kStreamTypePush},
  };
  // Bytes that would fail a control stream: an oversized HEADERS frame.
  Bytes garbage = stream_type(kFrameHeaders);
  // The announced length is four times the bound and the 0xff bytes below are no valid frames, so
  // a reader that parsed any of this would fail.
  append_varint(garbage, kDefaultMaxFrameSize * 4);
  garbage.resize(garbage.size() + 100, 0xff);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniStreamReader reader;
    feed_byte_by_byte(reader, concat({stream_type(c.type), garbage}));
    EXPECT_EQ(reader.type(), c.type);
    EXPECT_TRUE(reader.ignored());
    EXPECT_FALSE(reader.is_control());
    EXPECT_FALSE(reader.failed());
    EXPECT_FALSE(reader.settings());
  }
}

TEST(H3UniStream, ControlStreamViolationsFail) {
  const Bytes settings = encode_control_stream_start(client_settings());
  // Stops after the frame header: the length alone has to fail the stream.
  Bytes oversized = stream_type(kStreamTypeControl);
  append_varint(oversized, kFrameSettings);
  append_varint(oversized, kDefaultMaxFrameSize + 1);
  // Cases built on `settings` open correctly, so the frame after it is at fault. The second
  // SETTINGS is empty, which parses fine by itself, so its position is what fails it.
  const struct {
    const char* what;
    Bytes stream;
  } cases[] = {
      {"GOAWAY first",
       concat({stream_type(kStreamTypeControl), encode_frame(kFrameGoaway, Bytes{0x00})})},
      {"DATA first",
       concat({stream_type(kStreamTypeControl), encode_frame(kFrameData, Bytes{0x01})})},
      {"second SETTINGS", concat({settings, encode_frame(kFrameSettings, {})})},
      {"HEADERS", concat({settings, encode_frame(kFrameHeaders, Bytes{0x00, 0x00})})},
      {"HTTP/2 PING", concat({settings, encode_frame(0x06, Bytes(8, 0x00))})},
      {"malformed SETTINGS",
       concat({stream_type(kStreamTypeControl), encode_frame(kFrameSettings, Bytes{0x33})})},
      {"GOAWAY with trailing bytes",
       concat({settings, encode_frame(kFrameGoaway, Bytes{0x00, 0x00})})},
      {"oversized first frame", oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniStreamReader reader;
    // Feeding goes on after the violation, so the failure must also survive later bytes.
    feed_byte_by_byte(reader, c.stream);
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.error().empty());
  }
}

}  // namespace
}  // namespace orvane::webtransport
