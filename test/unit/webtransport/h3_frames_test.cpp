/*
 * Checks how HTTP/3 SETTINGS and frames are written and read back, with the bytes spelled out
 * where the wire format matters. The settings tests go from encoder to parser to the capabilities
 * drawn from a peer's settings. The reader tests feed a FrameReader and call next() until it gives
 * nothing, and drain_into gathers the frames so that differently cut streams can be compared. An
 * empty next() may mean that bytes are missing or that the reader failed, so tests also ask
 * failed() and at_frame_boundary().
 */
#include "webtransport/h3/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "webtransport/h3/varint.h"

namespace orvane::webtransport {
namespace {

// Unknown frame types of the form 0x1f * N + 0x21 are reserved so that readers must skip them.
// This one is 33 + 93 = 126, which takes a two-byte varint.
constexpr std::uint64_t kGreaseFrameType = 0x21 + 0x1f * 3;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Appends everything the reader gives, joining consecutive DATA pieces again.
void drain_into(FrameReader& reader, std::vector<H3Frame>& frames) {
  while (auto frame = reader.next()) {
    // The reader hands out DATA as it arrives, so the number of pieces depends on the feeding.
    // Joining them makes results comparable, but two DATA frames in a row also become one entry
    // here.
    if (frame->type == kFrameData && !frames.empty() && frames.back().type == kFrameData) {
      frames.back().payload.insert(frames.back().payload.end(), frame->payload.begin(),
                                   frame->payload.end());
    } else {
      frames.push_back(std::move(*frame));
    }
  }
}

bool has_setting(const Settings& settings, std::uint64_t id, std::uint64_t value) {
  return std::find(settings.begin(), settings.end(), std::pair{id, value}) != settings.end();
}

std::vector<H3Frame> drain(FrameReader& reader) {
  std::vector<H3Frame> frames;
  drain_into(reader, frames);
  return frames;
}

// Drains after every feed, so the reader has to resume from any cut, even inside a varint. `piece`
// must not be zero, or the loop would never advance.
std::vector<H3Frame> read_in_pieces(const Bytes& stream, std::size_t piece) {
  FrameReader reader;
  std::vector<H3Frame> frames;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    // The last piece is shorter when the size does not divide evenly; subspan must not reach past
    // the end.
    reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
    drain_into(reader, frames);
  }
  EXPECT_FALSE(reader.failed());
  EXPECT_TRUE(reader.at_frame_boundary());
  return frames;
}

TEST(H3Settings, ControlStreamStartIsStreamTypeThenOneSettingsFrame) {
  const Settings settings{{kSettingQpackMaxTableCapacity, 0},
                          {kSettingEnableWebTransport, 1},
                          {kSettingWebTransportMaxSessions, 1}};
  // The length 16 is the sum of the three settings: 2 bytes, 4 + 1 = 5 bytes and 8 + 1 = 9 bytes.
  // Order counts too, since the settings are written as listed.
  const Bytes expected{0x00,                                            // control stream
                       0x04, 0x10,                                      // SETTINGS, 16 bytes
                       0x01, 0x00,                                      // QPACK capacity 0
                       0xab, 0x60, 0x37, 0x42, 0x01,                    // 4-byte id
                       0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a,  // 8-byte id
                       0x01};
  EXPECT_EQ(encode_control_stream_start(settings), expected);
}

TEST(H3Settings, OwnSettingsParseBackAndOfferWebTransport) {
  for (const Settings& own : {client_settings(), server_settings()}) {
    const auto parsed = parse_settings_payload(encode_settings_payload(own));
    ASSERT_TRUE(parsed);
    // Settings are an ordered list, so this holds the parser to the same order as well as the same
    // pairs.
    EXPECT_EQ(*parsed, own);
    const PeerSettings peer = peer_settings_from(own);
    EXPECT_TRUE(peer.h3_datagram);
    EXPECT_TRUE(peer.webtransport);
    EXPECT_TRUE(peer.connect_protocol);
    // Both generations of servers and browsers look for ENABLE_WEBTRANSPORT or MAX_SESSIONS.
    EXPECT_TRUE(has_setting(own, kSettingEnableWebTransport, 1));
    EXPECT_TRUE(has_setting(own, kSettingWebTransportMaxSessions, 1));
    EXPECT_TRUE(has_setting(own, kSettingQpackMaxTableCapacity, 0));
  }
  // Draft-02 browsers want the draft datagram setting from a server.
  const Settings server = server_settings();
  EXPECT_TRUE(has_setting(server, kSettingH3DatagramDraft, 1));
}

TEST(H3Settings, MalformedPayloadsAreRejected) {
  // The two HTTP/2 cases are well-formed pairs: HTTP/3 reserves those ids, so they are refused for
  // the id alone.
  const struct {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"id without value", {0x01}},
      {"truncated 4-byte id", {0xab, 0x60, 0x37}},
      {"repeated id", {0x33, 0x01, 0x33, 0x01}},
      {"HTTP/2 initial window size", {0x04, 0x00}},
      {"HTTP/2 enable push", {0x02, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_settings_payload(c.payload)) << c.what;
  }
  const auto empty = parse_settings_payload({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The id 0x21 would fit one byte but is written in two, so a longer varint than needed must be
  // accepted as well.
  const Bytes grease_id{0x40, 0x21, 0x07};  // unknown ids are kept, not refused
  ASSERT_TRUE(parse_settings_payload(grease_id));
}

TEST(H3Settings, PeerCapabilities) {
  // Expected values are in the order datagram, webtransport, connect_protocol. Either generation
  // of a setting is enough by itself. The session limit counts from 1 up, so 16 is a yes, while
  // the on/off settings accept exactly 1, so 2 is a no.
  const struct {
    Settings settings;
    PeerSettings expected;
  } cases[] = {
      {{}, {false, false, false}},
      {{{kSettingH3Datagram, 1}, {kSettingWebTransportMaxSessions, 1}}, {true, true, false}},
      {{{kSettingH3DatagramDraft, 1}, {kSettingEnableWebTransport, 1}}, {true, true, false}},
      {{{kSettingWebTransportMaxSessions, 16}}, {false, true, false}},
      {{{kSettingWebTransportMaxSessions, 0}, {kSettingEnableWebTransport, 2}},
       {false, false, false}},
      {{{kSettingH3Datagram, 0}, {kSettingH3DatagramDraft, 2}}, {false, false, false}},
      {{{kSettingEnableConnectProtocol, 1}}, {false, false, true}},
  };
  for (const auto& c : cases) {
    const PeerSettings peer = peer_settings_from(c.settings);
    SCOPED_TRACE(testing::Message() << "case with " << c.settings.size() << " settings");
    EXPECT_EQ(peer.h3_datagram, c.expected.h3_datagram);
    EXPECT_EQ(peer.webtransport, c.expected.webtransport);
    EXPECT_EQ(peer.connect_protocol, c.expected.connect_protocol);
  }
}

TEST(H3FrameReader, SameFramesWhateverThePieceSize) {
  const Bytes headers_payload{0x00, 0x00, 0xd9};
  // 300 needs a two-byte length varint, so one-byte pieces cut through the frame header as well as
  // the payload.
  const Bytes data_payload(300, 0x5a);
  const Bytes stream = concat({
      encode_frame(kFrameHeaders, headers_payload),
      encode_frame(kGreaseFrameType, Bytes(70, 0x01)),
      encode_frame(kFrameData, data_payload),
      encode_frame(kFrameData, {}),
      encode_frame(kFrameSettings, {}),
      encode_frame(kFrameGoaway, Bytes{0x04}),
  });
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    const std::vector<H3Frame> frames = read_in_pieces(stream, piece);
    ASSERT_EQ(frames.size(), 4u);  // GREASE and the empty DATA frame give nothing
    EXPECT_EQ(frames[0].type, kFrameHeaders);
    EXPECT_EQ(frames[0].payload, headers_payload);
    EXPECT_EQ(frames[1].type, kFrameData);
    EXPECT_EQ(frames[1].payload, data_payload);
    EXPECT_EQ(frames[2].type, kFrameSettings);
    EXPECT_TRUE(frames[2].payload.empty());
    EXPECT_EQ(frames[3].type, kFrameGoaway);
    EXPECT_EQ(frames[3].payload, Bytes{0x04});
  }
}

TEST(H3FrameReader, BufferedFrameOverTheBoundFailsAsSoonAsItsHeaderArrives) {
  Bytes header;
  append_varint(header, kFrameHeaders);
  // No payload is ever fed: the announced length alone must fail the reader, before it would
  // buffer anything.
  append_varint(header, kDefaultMaxFrameSize + 1);
  FrameReader reader;
  reader.feed(header);
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.failed());

  FrameReader at_bound;
  // The bound is inclusive: exactly kDefaultMaxFrameSize bytes pass, one more does not.
  const Bytes largest(kDefaultMaxFrameSize, 0x01);
  at_bound.feed(encode_frame(kFrameHeaders, largest));
  const auto frame = at_bound.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), kDefaultMaxFrameSize);
  EXPECT_FALSE(at_bound.failed());

  FrameReader small_bound(8);
  small_bound.feed(encode_frame(kFrameSettings, Bytes(9, 0x00)));
  EXPECT_FALSE(small_bound.next());
  EXPECT_TRUE(small_bound.failed());
}

TEST(H3FrameReader, DataAndUnknownFramesAreNotBoundedAndNotHeldBack) {
  // Both frames carry 1000 bytes against a bound of 16, which applies just to frames the reader
  // must hold whole.
  FrameReader reader(16);
  const Bytes big(1000, 0x33);
  reader.feed(encode_frame(kGreaseFrameType, big));
  Bytes data_header;
  append_varint(data_header, kFrameData);
  append_varint(data_header, big.size());
  reader.feed(data_header);
  reader.feed(std::span(big).first(10));
  // Part of a DATA frame is handed over before the rest arrives.
  auto piece = reader.next();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->type, kFrameData);
  EXPECT_EQ(piece->payload.size(), 10u);
  EXPECT_FALSE(reader.at_frame_boundary());

  reader.feed(std::span(big).subspan(10));
  // GOAWAY directly behind the DATA payload shows that the reader counted the remaining 990 bytes
  // exactly; an error of one byte would garble this frame.
  reader.feed(encode_frame(kFrameGoaway, Bytes{0x00}));
  const std::vector<H3Frame> rest = drain(reader);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].payload.size(), big.size() - 10);
  EXPECT_EQ(rest[1].type, kFrameGoaway);
  EXPECT_FALSE(reader.failed());
  EXPECT_TRUE(reader.at_frame_boundary());
}

}  // namespace
}  // namespace orvane::webtransport
