/*
 * Encodes or splits a frame once, then restamps the same buffers for each receiver, so a flood to
 * many receivers repeats neither step.
 */
#include "relay/outgoing_frame.h"

#include "protocol/encode.h"

namespace orvane::relay {

std::optional<OutgoingFrame> OutgoingFrame::make(std::span<const std::uint8_t> frame) {
  if (protocol::fits_one_datagram(frame.size())) {
    std::vector<protocol::Bytes> whole;
    whole.push_back(protocol::encode_frame_datagram(frame));
    return OutgoingFrame(std::move(whole), false);
  }
  if (frame.size() > protocol::kMaxSplittableFrame) return std::nullopt;
  // Id 0 is a placeholder that datagrams_for overwrites.
  return OutgoingFrame(protocol::split_frame(frame, 0), true);
}

const std::vector<protocol::Bytes>& OutgoingFrame::datagrams_for(FrameIdCounter& receiver_ids) {
  if (!split_) return datagrams_;
  const std::uint16_t id = receiver_ids.take();
  // The id sits right after the kind byte, big-endian.
  for (auto& chunk : datagrams_) {
    // Id 0x1234 becomes 0x12 here and 0x34 in the next byte.
    chunk[1] = static_cast<std::uint8_t>(id >> 8);
    chunk[2] = static_cast<std::uint8_t>(id & 0xff);
  }
  return datagrams_;
}

}  // namespace orvane::relay
