#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::protocol {

using Bytes = std::vector<std::uint8_t>;
using MacAddress = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;

// The first byte of every datagram exchanged with the relay.
inline constexpr std::uint8_t kControlMessageKind = 0x00;  // JSON text in UTF-8
inline constexpr std::uint8_t kFrameDatagramKind = 0x01;   // one whole frame
inline constexpr std::uint8_t kChunkDatagramKind = 0x02;   // chunk header, then a piece of a frame

// kind, frame id (2 bytes, big-endian), chunk index, chunk count
inline constexpr std::size_t kChunkHeaderSize = 5;

// The largest frame sent as one FrameDatagram; longer ones are split.
inline constexpr std::size_t kMaxWholeFrame = 950;
// The data carried by every chunk of a split frame but the last.
inline constexpr std::size_t kChunkData = 900;
// Index and count are single bytes, so a frame can be numbered in at most this many chunks.
inline constexpr std::size_t kMaxChunks = 255;
inline constexpr std::size_t kMaxSplittableFrame = kChunkData * kMaxChunks;  // 229,500 bytes

inline constexpr bool fits_one_datagram(std::size_t frame_length) {
  return frame_length <= kMaxWholeFrame;
}

// The number of chunks a frame of this length is cut into when it is split.
inline constexpr std::size_t chunk_count_for(std::size_t frame_length) {
  return (frame_length + kChunkData - 1) / kChunkData;
}

}  // namespace orvane::protocol
