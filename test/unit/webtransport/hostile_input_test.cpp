// Arbitrary bytes where a peer's HTTP/3 frames, capsules, SETTINGS or field sections belong:
// the readers fail or skip, never misbehave (the sanitizer run turns any memory fault into a
// failure).

#include <gtest/gtest.h>

#include <random>

#include "webtransport/h3/capsule.h"
#include "webtransport/h3/datagram_prefix.h"
#include "webtransport/h3/frames.h"
#include "webtransport/h3/qpack.h"
#include "webtransport/url.h"

namespace orvane::webtransport {
namespace {

// The length is drawn from 0 to max_length inclusive, so empty input occurs too. The cast keeps
// the low 8 bits of each draw.
Bytes random_bytes(std::mt19937& random, std::size_t max_length) {
  Bytes bytes(std::uniform_int_distribution<std::size_t>(0, max_length)(random));
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Valid input with a few bytes changed: closer to what a broken peer sends than pure noise.
Bytes mutated(std::mt19937& random, Bytes bytes) {
  // An empty input would make the modulo below divide by zero.
  if (bytes.empty()) return bytes;
  for (int i = 0; i < 3; ++i) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
  // Cuts to a random length from nothing to the full size, so a 10-byte input ends with 0 to 10
  // bytes and often stops inside a frame.
  bytes.resize(random() % (bytes.size() + 1));
  return bytes;
}

TEST(HostileInput, StreamReadersFailOrSkipOnArbitraryBytes) {
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 random(42);
  const Bytes control = encode_control_stream_start(server_settings());
  const Bytes capsule = encode_frame(kFrameData, encode_close_session_capsule(7, "bye"));
  for (int i = 0; i < 20000; ++i) {
    const Bytes noise = i % 2 ? random_bytes(random, 600) : mutated(random, control);
    UniStreamReader uni;
    uni.feed(noise);
    (void)uni.settings();

    FrameReader frames;
    // Odd rounds give both readers the same noise; even rounds give each a damaged form of the
    // stream it expects, which gets deeper into the parsing.
    frames.feed(i % 2 ? noise : mutated(random, capsule));
    CapsuleReader capsules;
    while (auto frame = frames.next()) {
      if (frame->type != kFrameData) continue;
      // One CapsuleReader serves all DATA frames of a round, as a capsule may span several.
      capsules.feed(frame->payload);
      while (auto parsed = capsules.next()) {
        if (parsed->type == kCapsuleCloseWebTransportSession) {
          (void)parse_close_session(parsed->value);
        }
      }
    }
    (void)parse_settings_payload(noise);
    (void)split_datagram_prefix(noise);
  }
}

TEST(HostileInput, QpackDecodingRejectsArbitraryFieldSections) {
  std::mt19937 random(1);
  auto valid = qpack_encode({{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}});
  ASSERT_TRUE(valid);
  for (int i = 0; i < 20000; ++i) {
    const Bytes section = i % 2 ? random_bytes(random, 200) : mutated(random, valid.value());
    auto fields = qpack_decode(section);
    // Some damaged sections still decode, which is fine. Huffman codes have at least 5 bits, so
    // 200 bytes give at most 320 characters, and 400 leaves room for a static table name.
    if (fields) {
      for (const auto& field : fields.value())
        EXPECT_LE(field.name.size() + field.value.size(), 400u);
    }
  }
}

TEST(HostileInput, UrlParsingTakesArbitraryText) {
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) {
    const Bytes noise = random_bytes(random, 80);
    // The fixed scheme gets the noise past the first check; zero bytes stay in the text.
    std::string text = "https://" + std::string(noise.begin(), noise.end());
    (void)parse_webtransport_url(text);
    (void)url_for_display(text);
  }
}

}  // namespace
}  // namespace orvane::webtransport
