/*
 * Sorts a payload by its first byte into a DecodedDatagram, checking only that control text is
 * UTF-8 and that a chunk has its full header.
 */
#include "protocol/decode.h"

#include "protocol/utf8.h"

namespace orvane::protocol {

DecodedDatagram decode_datagram(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return Ignored{};
  const std::span<const std::uint8_t> body = payload.subspan(1);
  switch (payload[0]) {
    case kControlMessageKind:
      if (!is_valid_utf8(body)) return Ignored{};
      return ControlMessage{
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size())};
    case kFrameDatagramKind:
      return FrameDatagram{body};
    case kChunkDatagramKind:
      // Exactly five bytes pass and give a chunk with empty data. Id bytes 01 02 become 0x0102, or
      // 258.
      if (payload.size() < kChunkHeaderSize) return Ignored{};
      return ChunkDatagram{static_cast<std::uint16_t>((payload[1] << 8) | payload[2]), payload[3],
                           payload[4], payload.subspan(kChunkHeaderSize)};
    default:
      return UnknownKind{payload[0]};
  }
}

}  // namespace orvane::protocol
