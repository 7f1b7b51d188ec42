/*
 * Checks the capsule codec in both directions: exact bytes from the encoder, and a CapsuleReader
 * that is fed bytes and then asked for capsules until it has none. The reader passes over the
 * unknown type used here and applies its size limit to what it would deliver. The value of a close
 * capsule then goes through parse_close_session, which splits it into code and reason.
 */
#include "webtransport/h3/capsule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "webtransport/h3/varint.h"

namespace orvane::webtransport {
namespace {

// Works out to 0xe4 (41 * 5 + 23 = 228), one of the types HTTP reserves to make receivers ignore
// what they don't know.
constexpr std::uint64_t kGreaseCapsuleType = 0x29 * 5 + 0x17;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Stops at the first empty result, which can mean that more bytes are needed or that the reader
// has failed, so the tests check failed() separately.
std::vector<Capsule> drain(CapsuleReader& reader) {
  std::vector<Capsule> capsules;
  while (auto capsule = reader.next()) capsules.push_back(std::move(*capsule));
  return capsules;
}

TEST(Capsule, CloseSessionWireFormat) {
  // The top bits 01 of 0x68 mark a 2-byte varint, leaving type 0x2843. Length 7 is four bytes of
  // big-endian code plus three of reason.
  const Bytes expected{0x68, 0x43,  // CLOSE_WEBTRANSPORT_SESSION in a 2-byte varint
                       0x07,        // length
                       0x01, 0x02, 0x03, 0x04, 'b', 'y', 'e'};
  EXPECT_EQ(encode_close_session_capsule(0x01020304, "bye"), expected);
}

TEST(Capsule, KnownCapsulesSurviveUnknownOnesFedByteByByte) {
  const Bytes stream = concat({
      encode_capsule(kGreaseCapsuleType, Bytes(200, 0x11)),
      encode_capsule(kCapsuleDrainWebTransportSession, {}),
      encode_capsule(kGreaseCapsuleType, {}),
      encode_close_session_capsule(0xfffffffe, "gone \xc3\xa9"),
  });
  CapsuleReader reader;
  std::vector<Capsule> capsules;
  for (const std::uint8_t byte : stream) {
    reader.feed(std::span(&byte, 1));
    for (Capsule& capsule : drain(reader)) capsules.push_back(std::move(capsule));
  }
  EXPECT_FALSE(reader.failed());
  EXPECT_TRUE(reader.at_capsule_boundary());
  ASSERT_EQ(capsules.size(), 2u);
  EXPECT_EQ(capsules[0].type, kCapsuleDrainWebTransportSession);
  EXPECT_TRUE(capsules[0].value.empty());
  EXPECT_EQ(capsules[1].type, kCapsuleCloseWebTransportSession);
  const auto close = parse_close_session(capsules[1].value);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 0xfffffffeu);
  EXPECT_EQ(close->reason, "gone \xc3\xa9");
}

TEST(Capsule, OnlyDeliveredCapsulesAreBounded) {
  CapsuleReader reader(64);
  reader.feed(encode_capsule(kGreaseCapsuleType, Bytes(100'000, 0x00)));
  reader.feed(encode_capsule(kCapsuleDatagram, Bytes(64, 0x01)));
  const std::vector<Capsule> capsules = drain(reader);
  ASSERT_EQ(capsules.size(), 1u);
  EXPECT_EQ(capsules[0].type, kCapsuleDatagram);
  EXPECT_FALSE(reader.failed());

  // Header only: a declared length of 65 against the limit of 64 must fail before any value byte
  // arrives.
  Bytes oversized_header;
  append_varint(oversized_header, kCapsuleCloseWebTransportSession);
  append_varint(oversized_header, 65);
  reader.feed(oversized_header);
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.failed());
}

TEST(Capsule, CloseSessionValues) {
  const std::string longest_reason(kMaxCloseReasonSize, 'r');
  Bytes longest(4 + kMaxCloseReasonSize, 'r');
  longest[0] = longest[1] = longest[2] = 0;
  longest[3] = 9;
  Bytes too_long = longest;
  too_long.push_back('r');

  EXPECT_FALSE(parse_close_session(Bytes{}));
  EXPECT_FALSE(parse_close_session(Bytes{0, 0, 1}));
  EXPECT_FALSE(parse_close_session(too_long));
  const auto bare = parse_close_session(Bytes{0, 0, 1, 0});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, 256u);
  EXPECT_EQ(bare->reason, "");
  const auto at_limit = parse_close_session(longest);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->reason, longest_reason);
}

TEST(Capsule, LongCloseReasonIsCutWithoutSplittingACharacter) {
  // The two-byte character straddles the limit: a cut at exactly kMaxCloseReasonSize would keep
  // 0xc3 without 0xa9, so the cut has to fall one byte earlier.
  const std::string reason = std::string(kMaxCloseReasonSize - 1, 'a') + "\xc3\xa9" + "tail";
  CapsuleReader reader;
  reader.feed(encode_close_session_capsule(7, reason));
  const auto capsule = reader.next();
  ASSERT_TRUE(capsule);
  const auto close = parse_close_session(capsule->value);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 7u);
  EXPECT_EQ(close->reason, std::string(kMaxCloseReasonSize - 1, 'a'));
}

}  // namespace
}  // namespace orvane::webtransport
