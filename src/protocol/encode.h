#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/datagram.h"

namespace orvane::protocol {

// Each encoder allocates its datagram once at its final size and copies the
// payload bytes into it once.

// kind byte followed by the whole frame
Bytes encode_frame_datagram(std::span<const std::uint8_t> frame);

Bytes encode_chunk_datagram(std::uint16_t frame_id, std::uint8_t index, std::uint8_t count,
                            std::span<const std::uint8_t> data);

// Cuts a frame into pieces of kChunkData bytes (the last one shorter) and returns their
// chunk datagrams in index order, all carrying frame_id. Index and count are written as
// their low 8 bits; refusing frames above kMaxSplittableFrame is the caller's decision.
std::vector<Bytes> split_frame(std::span<const std::uint8_t> frame, std::uint16_t frame_id);

// {"type":"Register","mac":[82,84,10,27,0,255]} after the control kind byte.
Bytes encode_register(const MacAddress& mac);

// {"type":"Heartbeat"} after the control kind byte.
Bytes encode_heartbeat();

}  // namespace orvane::protocol
