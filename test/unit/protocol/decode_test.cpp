/*
 * Checks how raw datagrams are sorted into kinds by their first byte, and which byte sequences
 * count as UTF-8. Decoded values are turned into text by describe() and compared with the expected
 * text, so one string covers the kind and its fields. The UTF-8 table matters to the decoder as
 * well, since control datagrams with malformed text come out as ignored.
 */
#include "protocol/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/utf8.h"
#include "test_bytes.h"

namespace orvane::protocol {
namespace {

using testing::bytes_of;

// A decoded datagram written out as text, so a table can state every field at once.
std::string describe(const DecodedDatagram& decoded) {
  // Has one overload for each kind of datagram; std::visit does not compile if an alternative has
  // no matching overload, so a new kind must be added here.
  struct Describe {
    // Writes each byte in decimal behind a space: 0x00 0xff becomes " 0 255", and an empty span
    // adds nothing.
    static std::string hex(std::span<const std::uint8_t> bytes) {
      std::string out;
      for (const auto b : bytes) out += " " + std::to_string(b);
      return out;
    }
    std::string operator()(const Ignored&) const { return "ignored"; }
    // The quotes make an empty text visible as ''.
    std::string operator()(const ControlMessage& m) const {
      return "control '" + std::string(m.text) + "'";
    }
    std::string operator()(const FrameDatagram& f) const { return "frame" + hex(f.frame); }
    std::string operator()(const ChunkDatagram& c) const {
      return "chunk id " + std::to_string(c.frame_id) + " index " + std::to_string(c.index) +
             " count " + std::to_string(c.count) + " data" + hex(c.data);
    }
    std::string operator()(const UnknownKind& u) const {
      return "unknown " + std::to_string(u.kind);
    }
  };
  return std::visit(Describe{}, decoded);
}

struct DecodeCase {
  Bytes payload;
  std::string expected;
};

// The shortest chunk has five bytes: 02 01 02 01 02 gives id 1 * 256 + 2 = 258, index 1, count 2
// and no data, while four bytes are ignored. An index beyond the count, such as 7 of 3, is passed
// on as it is, so the decoder leaves that check to whoever joins the chunks. A lone kind byte is a
// valid empty frame or control message.
TEST(DecodeDatagram, ClassifiesEveryKind) {
  const DecodeCase cases[] = {
      {{}, "ignored"},
      {{0x01}, "frame"},
      {{0x01, 0x00, 0xff}, "frame 0 255"},
      {{0x02}, "ignored"},
      {{0x02, 0x01}, "ignored"},
      {{0x02, 0x01, 0x02}, "ignored"},
      {{0x02, 0x01, 0x02, 0x01}, "ignored"},
      {{0x02, 0x01, 0x02, 0x01, 0x02}, "chunk id 258 index 1 count 2 data"},
      {{0x02, 0xff, 0xfe, 0x07, 0x03, 0x09, 0x08}, "chunk id 65534 index 7 count 3 data 9 8"},
      {{0x02, 0x00, 0x00, 0x05, 0x02, 0x00}, "chunk id 0 index 5 count 2 data 0"},
      {{0x00}, "control ''"},
      {{0x00, '{', '}'}, "control '{}'"},
      {{0x00, 0xc3, 0xa9}, "control '\xc3\xa9'"},
      {{0x00, 'a', 0xc3, 0x28}, "ignored"},
      {{0x00, 0xed, 0xa0, 0x80}, "ignored"},
      {{0x03}, "unknown 3"},
      {{0x05}, "unknown 5"},
      {{0xff, 0x01, 0x02}, "unknown 255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(decode_datagram(c.payload)), c.expected)
        << "payload of " << c.payload.size() << " bytes";
  }
}

struct Utf8Case {
  Bytes bytes;
  bool valid;
};

// The rows sit on both sides of each limit. For example, e0 a0 80 is U+0800, the first code point
// that needs three bytes, while e0 9f bf would be U+07FF, which fits in df bf and is therefore
// overlong.
TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  const Utf8Case cases[] = {
      {{}, true},
      {bytes_of("plain ascii"), true},
      {{0xc2, 0x80}, true},               // U+0080
      {{0xdf, 0xbf}, true},               // U+07FF
      {{0xe0, 0xa0, 0x80}, true},         // U+0800
      {{0xed, 0x9f, 0xbf}, true},         // U+D7FF
      {{0xee, 0x80, 0x80}, true},         // U+E000
      {{0xef, 0xbf, 0xbf}, true},         // U+FFFF
      {{0xf0, 0x90, 0x80, 0x80}, true},   // U+10000
      {{0xf4, 0x8f, 0xbf, 0xbf}, true},   // U+10FFFF
      {{0xc0, 0x80}, false},              // overlong NUL
      {{0xc1, 0xbf}, false},              // overlong
      {{0xe0, 0x9f, 0xbf}, false},        // overlong
      {{0xf0, 0x8f, 0xbf, 0xbf}, false},  // overlong
      {{0xed, 0xa0, 0x80}, false},        // surrogate U+D800
      {{0xed, 0xbf, 0xbf}, false},        // surrogate U+DFFF
      {{0xf4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xf5, 0x80, 0x80, 0x80}, false},
      {{0xff}, false},
      {{0x80}, false},              // lone continuation byte
      {{0xc2}, false},              // truncated
      {{0xe2, 0x82}, false},        // truncated
      {{0xf0, 0x90, 0x80}, false},  // truncated
      {{0xc2, 0x41}, false},        // continuation missing
      {{0xe2, 0x82, 0x41}, false},
      {{'o', 'k', 0xe2, 0x82, 0xac, 'x', 0x80}, false},  // invalid after valid text
  };
  for (const auto& c : cases) {
    // The bytes are listed as numbers because malformed input may not print as text.
    std::string shown;
    for (const auto b : c.bytes) shown += std::to_string(b) + " ";
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << shown;
  }
}

}  // namespace
}  // namespace orvane::protocol
