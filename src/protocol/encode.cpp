/*
 * Builds the datagrams sent to the relay, each a kind byte followed by its content. Frames go out
 * whole or, through split_frame, as chunks whose header encode_chunk_datagram writes in the layout
 * decode_datagram reads. Control messages are assembled as literal JSON text, with no JSON
 * library. The functions share no state and can be called in any order.
 */
#include "protocol/encode.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace orvane::protocol {
namespace {

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Bytes encode_frame_datagram(std::span<const std::uint8_t> frame) {
  Bytes datagram;
  datagram.reserve(1 + frame.size());
  datagram.push_back(kFrameDatagramKind);
  datagram.insert(datagram.end(), frame.begin(), frame.end());
  return datagram;
}

Bytes encode_chunk_datagram(std::uint16_t frame_id, std::uint8_t index, std::uint8_t count,
                            std::span<const std::uint8_t> data) {
  Bytes datagram;
  datagram.reserve(kChunkHeaderSize + data.size());
  datagram.push_back(kChunkDatagramKind);
  datagram.push_back(static_cast<std::uint8_t>(frame_id >> 8));
  datagram.push_back(static_cast<std::uint8_t>(frame_id & 0xff));
  datagram.push_back(index);
  datagram.push_back(count);
  datagram.insert(datagram.end(), data.begin(), data.end());
  return datagram;
}

std::vector<Bytes> split_frame(std::span<const std::uint8_t> frame, std::uint16_t frame_id) {
  // An empty frame gives a count of 0 and so no datagrams at all.
  const std::size_t count = chunk_count_for(frame.size());
  std::vector<Bytes> datagrams;
  datagrams.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * kChunkData;
    // A frame of 2000 bytes has 3 chunks, at offsets 0, 900 and 1800 with lengths 900, 900 and
    // 200. The rounded-up count keeps offset below the frame size, so the subtraction cannot wrap.
    const std::size_t length = std::min(kChunkData, frame.size() - offset);
    datagrams.push_back(encode_chunk_datagram(frame_id, static_cast<std::uint8_t>(index),
                                              static_cast<std::uint8_t>(count),
                                              frame.subspan(offset, length)));
  }
  return datagrams;
}

Bytes encode_register(const MacAddress& mac) {
  static constexpr std::string_view kOpening = R"({"type":"Register","mac":[)";
  static constexpr std::string_view kClosing = "]}";
  Bytes datagram;
  // Four bytes for each number cover three digits and a comma, an upper bound that avoids a second
  // allocation.
  datagram.reserve(1 + kOpening.size() + mac.size() * 4 + kClosing.size());
  datagram.push_back(kControlMessageKind);
  append(datagram, kOpening);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) datagram.push_back(',');
    // Three characters hold the largest value, 255, so to_chars cannot run out of room. It writes
    // no terminator, hence the length taken from end.
    char digits[3];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), mac[i]).ptr;
    append(datagram, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  append(datagram, kClosing);
  return datagram;
}

Bytes encode_heartbeat() {
  static constexpr std::string_view kText = R"({"type":"Heartbeat"})";
  Bytes datagram;
  datagram.reserve(1 + kText.size());
  datagram.push_back(kControlMessageKind);
  append(datagram, kText);
  return datagram;
}

}  // namespace orvane::protocol
